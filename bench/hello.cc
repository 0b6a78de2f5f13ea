// The start-up baseline: a C++ program that prints one line through the standard library,
// linked as ovr is (dynamic libstdc++), so that start-up rows compare with what any such
// program pays rather than with /bin/true.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return std::cout.good() ? 0 : 1;
}
