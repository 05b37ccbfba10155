#include <cstdio>

int main() {
  std::fputs("test-plugin: not yet serving\n", stderr);
  return 0;
}
