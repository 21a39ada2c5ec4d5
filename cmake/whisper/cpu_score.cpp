// Prints how a CPU variant of ggml rates this machine: its feature check (cpu-feats.cpp of the
// variant, compiled with the variant's definitions but without its instruction set) linked to
// this main, so it runs on any machine.
#include <cstdio>

extern "C" int ggml_backend_score(void);

int main() {
  std::printf("%d\n", ggml_backend_score());
  return 0;
}
