# Included by ctest after the discovered test cases: the longest of them start first when the
# suite runs several tests at once, so that none of them is left to run alone at the end.
set_tests_properties(ThreadDetail.AReplyChainOfTwoHundredThousandMessages PROPERTIES COST 1000)
