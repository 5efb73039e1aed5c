// Entry point of the nimbo executable.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("nimbo %s\n", NIMBO_VERSION);
  return 0;
}
