// Os semáforos que o libstdc++ usa no Windows (o cmake/Windows.cmake manda as chamadas sem_* dele
// para cá). O std::stop_callback espera num deles quando é destruído enquanto request_stop o
// executa noutra tarefa, e o destrói logo depois do post. Os do winpthreads não aguentam isso: o
// sem_wait falhava com EINVAL (o handle do semáforo já fechado) e o libstdc++ chamava
// std::terminate, ou a memória do semáforo solto era escrita depois. Aqui o contador mora no
// próprio sem_t e a espera é o WaitOnAddress: não há nada a criar nem a soltar, e o endereço no
// WakeByAddressSingle é só uma chave, então destruir logo depois do post é seguro.
#include <semaphore.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace {

static_assert(sizeof(sem_t) >= sizeof(LONG64) && alignof(sem_t) >= alignof(LONG64));

volatile LONG64 *contador(sem_t *s) { return reinterpret_cast<volatile LONG64 *>(s); }

// Tira uma unidade, se houver.
bool tirar(volatile LONG64 *c) {
  LONG64 v = *c;
  while (v > 0) {
    const LONG64 antes = InterlockedCompareExchange64(c, v - 1, v);
    if (antes == v)
      return true;
    v = antes;
  }
  return false;
}

// Espera o contador sair do zero, até ms milissegundos (INFINITE: sem limite). Pode voltar à toa.
void esperar(volatile LONG64 *c, DWORD ms) {
  LONG64 zero = 0;
  WaitOnAddress(c, &zero, sizeof zero, ms);
}

} // namespace

extern "C" {

int __wrap_sem_init(sem_t *s, int /*compartilhado*/, unsigned valor) {
  *contador(s) = valor;
  return 0;
}

int __wrap_sem_destroy(sem_t * /*s*/) { return 0; }

int __wrap_sem_post(sem_t *s) {
  InterlockedIncrement64(contador(s));
  WakeByAddressSingle(const_cast<LONG64 *>(contador(s)));
  return 0;
}

int __wrap_sem_trywait(sem_t *s) {
  if (tirar(contador(s)))
    return 0;
  errno = EAGAIN;
  return -1;
}

int __wrap_sem_wait(sem_t *s) {
  while (!tirar(contador(s)))
    esperar(contador(s), INFINITE);
  return 0;
}

// O limite é um instante do relógio de parede.
int __wrap_sem_timedwait(sem_t *s, const struct timespec *limite) {
  using namespace std::chrono;
  const auto fim = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(limite->tv_sec) + nanoseconds(limite->tv_nsec)));
  while (!tirar(contador(s))) {
    const auto resta = ceil<milliseconds>(fim - system_clock::now()).count();
    if (resta <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    esperar(contador(s), resta >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(resta));
  }
  return 0;
}

} // extern "C"
