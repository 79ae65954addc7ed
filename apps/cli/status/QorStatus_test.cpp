/*
 * Pins the message table from both sides: codes with a row must give their exact text, and codes
 * beside or between them the fallback.
 */
#include "QorStatus.h"

#include <gtest/gtest.h>

using korr::qor::getStatusMessage;

TEST(QorStatus, MessagesAsWritten) {
  // The texts are written out again here, so rewording a message in the table fails until this
  // list follows.
  const std::pair<int, const char*> cases[] = {
      {0, "Success"},
      {1, "Failed to start the pipeline"},
      {2, "Failed to parse the pipeline configuration"},
      {3, "Invalid pipeline configuration"},
      {100, "Streaming error"},
      {101, "Invalid streaming URL"},
      {102, "Failed to connect to the streaming server"},
      {103, "Failed to stream data on streaming server"},
      {104, "Invalid snapshot URL"},
      {200, "An error occured during capture"},
      {201, "Invalid screen index was provided"},
      {202, "Invalid window"},
      {205, "Invalid audio device"},
      {210, "Video capture error"},
      {211, "Audio capture error"},
      {300, "Fail to parse application arguments"},
      {400, "Pipeline fatal error"},
      {500, "Video encoding error"},
      {501, "Audio encoding error"},
  };
  for (auto& [code, text] : cases) EXPECT_EQ(getStatusMessage(code), text) << code;
}

TEST(QorStatus, CodesWithoutEntryAreUnknown) {
  // Picks gaps and edges: 203 and 204 lie between the rows 202 and 205, while -1 and 65535 lie
  // outside the table's range.
  for (int code : {4, 99, 105, 150, 203, 204, 206, 212, 299, 301, 401, 502, -1, 65535})
    EXPECT_EQ(getStatusMessage(code), "Unknown status") << code;
}
