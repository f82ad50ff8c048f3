// Instância única no Windows: um mutex com nome por id (solto pelo sistema quando o processo
// morre) e um evento com nome que a segunda instância dispara para a primeira vir à frente.
#include <windows.h>

#include <mutex>
#include <thread>

#include "comum/fio.hpp"
#include "comum/utf16.hpp"
#include "janela/janela.hpp"

namespace tavrel::janela {

namespace {

std::wstring nome(const std::string &prefixo, const std::string &id) {
  std::string s = "Local\\tavrel-" + prefixo + "-" + id;
  std::wstring w = largo(s);
  // Barras invertidas além do prefixo "Local\" não são aceitas nos nomes.
  for (std::size_t i = 6; i < w.size(); ++i)
    if (w[i] == L'\\')
      w[i] = L'_';
  return w;
}

class InstanciaWindows : public Instancia {
public:
  InstanciaWindows(HANDLE mutex, HANDLE frente)
      : mutex_(mutex), frente_(frente), parar_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (frente_ && parar_)
      linha_ = std::thread(noFio([this] { escutar(); }));
  }
  ~InstanciaWindows() override {
    if (parar_)
      SetEvent(parar_);
    if (linha_.joinable())
      linha_.join();
    for (HANDLE h : {frente_, parar_, mutex_})
      if (h)
        CloseHandle(h);
  }

  void AoPedirFrente(std::function<void()> f) override {
    std::lock_guard trava(mu_);
    f_ = std::move(f);
    if (f_ && pendente_) {
      pendente_ = false;
      f_();
    }
  }

private:
  void escutar() {
    HANDLE h[2] = {frente_, parar_};
    while (WaitForMultipleObjects(2, h, FALSE, INFINITE) == WAIT_OBJECT_0) {
      std::lock_guard trava(mu_);
      if (f_)
        f_();
      else
        pendente_ = true;
    }
  }

  HANDLE mutex_, frente_, parar_;
  std::thread linha_;
  std::mutex mu_;
  std::function<void()> f_;
  bool pendente_ = false;
};

class SemTrava : public Instancia {
public:
  void AoPedirFrente(std::function<void()>) override {}
};

} // namespace

std::unique_ptr<Instancia> TomarInstancia(const std::string &id) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nome("instancia", id).c_str());
  if (!mutex)
    return std::make_unique<SemTrava>();
  std::wstring evento = nome("frente", id);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    // A primeira instância pode trazer a janela dela para a frente mesmo sem ter o foco.
    AllowSetForegroundWindow(ASFW_ANY);
    if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, evento.c_str())) {
      SetEvent(e);
      CloseHandle(e);
    }
    return nullptr;
  }
  HANDLE frente = CreateEventW(nullptr, FALSE, FALSE, evento.c_str());
  return std::make_unique<InstanciaWindows>(mutex, frente);
}

} // namespace tavrel::janela
