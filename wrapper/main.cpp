// hyperwarden's entry point: builds the real objects and hands them to the
// task driver. Until the driver lands it only shows that the program starts.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "%s: hyperwarden starting\n", argv[0]);
  return 0;
}
