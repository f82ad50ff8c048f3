// Os semáforos do libstdc++ no Windows são os nossos (as chamadas sem_* vão para eles na ligação).
#include <semaphore.h>
#include <windows.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

timespec daquiA(std::chrono::milliseconds d) {
  const auto t = std::chrono::system_clock::now().time_since_epoch() + d;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t);
  return {static_cast<time_t>(s.count()),
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count())};
}

TEST(Semaforo, ContaEsperaEPrazo) {
  sem_t s;
  ASSERT_EQ(sem_init(&s, 0, 2), 0);
  EXPECT_EQ(sem_trywait(&s), 0);
  EXPECT_EQ(sem_trywait(&s), 0);
  errno = 0;
  EXPECT_EQ(sem_trywait(&s), -1);
  EXPECT_EQ(errno, EAGAIN);

  const auto t0 = std::chrono::steady_clock::now();
  const timespec limite = daquiA(60ms);
  errno = 0;
  EXPECT_EQ(sem_timedwait(&s, &limite), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  // O post de outra tarefa acorda quem espera, com e sem prazo.
  std::thread posta([&] {
    std::this_thread::sleep_for(30ms);
    sem_post(&s);
    std::this_thread::sleep_for(30ms);
    sem_post(&s);
  });
  EXPECT_EQ(sem_wait(&s), 0);
  const timespec longe = daquiA(10s);
  EXPECT_EQ(sem_timedwait(&s, &longe), 0);
  posta.join();
  EXPECT_EQ(sem_destroy(&s), 0);
}

// O contador mora no próprio sem_t: nada a criar nem a soltar, e destruir logo depois do post (o
// que o std::stop_callback faz) não deixa o post mexendo num semáforo solto. Os do winpthreads
// guardam ali um ponteiro para um semáforo do sistema, criado no init e fechado no destroy.
TEST(Semaforo, OContadorMoraNoSemT) {
  for (unsigned valor : {0u, 1u, 5u}) {
    sem_t s;
    ASSERT_EQ(sem_init(&s, 0, valor), 0);
    EXPECT_EQ(std::bit_cast<std::uintptr_t>(s), valor);
    sem_post(&s);
    EXPECT_EQ(std::bit_cast<std::uintptr_t>(s), valor + 1);
    sem_destroy(&s);
  }
}

// O std::stop_callback destruído enquanto request_stop o executa noutra tarefa espera o fim dele
// num semáforo: um aviso perdido trava o teste.
TEST(Semaforo, StopCallbackDestruidoDuranteORequestStop) {
  constexpr int Fontes = 64, Fios = 8;
  for (int volta = 0; volta < 300; ++volta) {
    std::vector<std::stop_source> fontes(Fontes);
    std::vector<std::jthread> fios;
    for (int i = 0; i < Fios; ++i)
      fios.emplace_back([&, i] {
        for (int k = i; k < Fontes; k += Fios) {
          std::atomic<bool> dentro{false};
          std::stop_callback cb(fontes[k].get_token(), [&] {
            dentro = true;
            std::this_thread::yield();
          });
          while (!dentro)
            std::this_thread::yield();
        }
      });
    for (auto &f : fontes)
      f.request_stop();
    fios.clear();
  }
}

} // namespace
