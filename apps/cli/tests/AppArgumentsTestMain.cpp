// The engine's entry sets the locale once before any parse (option values are
// converted from the locale's encoding); the tests do the same.
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
