/*
 * Feeds error texts to classify_run_failure and checks the user message and the code it returns.
 * The two are chosen separately: a text can take its message from one clue and its code from
 * another, so each row states both.
 */
#include <gtest/gtest.h>

#include "indexer/failure_classification.h"

namespace kivrel::indexer {
namespace {

TEST(FailureClassificationTest, FirstMatchingRowChoosesMessageAndCode) {
  const std::string connect =
      "Could not connect to Outlook. Please ensure Outlook is open and try again.";
  const std::string com = "COM initialisation error. Please restart Selvarin and try again.";
  const std::string config =
      "Outlook configuration error. Please ensure Outlook is fully set up and try again.";
  struct Case {
    const char* text;
    std::string message;
    RunFailureCode code;
  };
  // The third row holds both the RPC number and the word CoInitialize: the number decides the
  // message, while CoInitialize turns the code from kIdx002 into kIdx001. Capitals, the accented
  // one included, still match, and an unmatched text is kept whole after "Indexing failed: ".
  const Case cases[] = {
      {"(-2147023174, 'The RPC server is unavailable.')", connect, RunFailureCode::kIdx002},
      {"The RPC server is unavailable", connect, RunFailureCode::kIdx002},
      {"-2147023174 after CoInitialize", connect, RunFailureCode::kIdx001},
      {"(-2147221008, 'CoInitialize has not been called.')", com, RunFailureCode::kIdx001},
      {"(-2147221008, 'not initialised')", com, RunFailureCode::kIdx002},
      {"(-2147024809, 'The parameter is incorrect.')", config, RunFailureCode::kIdx001},
      {"THE PARAMETER IS INCORRECT", config, RunFailureCode::kIdx001},
      {"El PARÁMETRO NO ES CORRECTO", config, RunFailureCode::kIdx001},
      {"(-2147467259, 'Unspecified error')", "Indexing failed: (-2147467259, 'Unspecified error')",
       RunFailureCode::kIdx001},
  };
  for (const Case& c : cases) {
    const RunFailure f = classify_run_failure(c.text);
    EXPECT_EQ(f.user_message, c.message) << c.text;
    EXPECT_EQ(f.code, c.code) << c.text;
  }
}

}  // namespace
}  // namespace kivrel::indexer
