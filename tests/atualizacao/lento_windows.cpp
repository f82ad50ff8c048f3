// Fica rodando (no máximo 30 s) até ser terminado pelo teste da troca.
#include <windows.h>

int main() {
  Sleep(30000);
  return 0;
}
