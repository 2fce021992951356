# The harnesses: fuzz/<name>_fuzzer.cpp each, run as `scripts/fuzz.sh <name> SECONDS`.
set(KIVREL_FUZZERS mime encoded_words mbox pst snapshot dates request_body quoted_header)
