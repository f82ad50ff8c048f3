#include "comum/alocador.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrel {

void ajustarAlocador() {
#if defined(__GLIBC__)
  // Fixar um dos dois desliga o ajuste automático da glibc: os dois vão juntos.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

} // namespace tavrel
