/*
 * Emulates three USB devices in memory behind the Backend interface, so transfers run without
 * hardware. Iniciar matches an Info to a fixed profile and creates a device; its submeter answers
 * control requests at once, passes bulk bytes through a bounded queue and parks periodic interrupt
 * reads until a timer fires. Paths that finish a transfer collect Pronta entries while holding the
 * device's mu_, and entregar concludes them after that lock is released, either directly or
 * through the shared Agenda thread when a latency is set. Cancelling and unplugging follow the
 * same route.
 */
#include "usbdk/simulado.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "comum/fio.hpp"
#include "usbdk/assincrona.hpp"

namespace tavrel::usbdk::simulado {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Relogio = std::chrono::steady_clock;

// Um só relógio para os atrasos e as interrupções periódicas de todos os aparelhos simulados.
class Agenda {
public:
  Agenda() : t_(noFio([this](std::stop_token p) { rodar(p); })) {}
  // A task already running is allowed to finish before the join returns; tasks still queued are
  // destroyed without running.
  ~Agenda() {
    t_.request_stop();
    {
      std::lock_guard trava(mu_);
      cv_.notify_all();
    }
    t_.join();
  }
  // The notification lets rodar notice a task due sooner than the one it is waiting for. Tasks
  // with equal times run in insertion order, as the multimap keeps it.
  void agendar(Relogio::time_point quando, std::function<void()> f) {
    std::lock_guard trava(mu_);
    tarefas_.emplace(quando, std::move(f));
    cv_.notify_all();
  }

private:
  void rodar(std::stop_token parar) {
    std::unique_lock trava(mu_);
    while (!parar.stop_requested()) {
      if (tarefas_.empty()) {
        cv_.wait(trava, parar, [&] { return !tarefas_.empty(); });
        continue;
      }
      auto quando = tarefas_.begin()->first;
      if (Relogio::now() < quando) {
        // Wakes early only for a stop or a new earliest task. If it sleeps until t+100 ms and a
        // task for t+10 ms arrives, the predicate turns true and the loop starts again with the
        // new deadline.
        cv_.wait_until(trava, parar, quando,
                       [&] { return !tarefas_.empty() && tarefas_.begin()->first < quando; });
        continue;
      }
      auto f = std::move(tarefas_.begin()->second);
      tarefas_.erase(tarefas_.begin());
      // The task runs unlocked because it may call agendar itself: interrupcao does so through
      // entregar when a latency is set.
      trava.unlock();
      f();
      f = nullptr; // solta o que f segura fora da trava
      trava.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Relogio::time_point, std::function<void()>> tarefas_;
  // Declared last so that the mutex, condition variable and task map already exist when the thread
  // starts using them.
  std::jthread t_;
};

std::atomic<std::chrono::milliseconds::rep> atrasoCaptura{0};

Agenda &agenda() {
  static Agenda a;
  return a;
}

// Descrição fixa de um aparelho simulado.
struct Perfil {
  std::string deviceId, instanceId;
  std::uint64_t porta = 0, velocidade = 0;
  std::array<std::uint8_t, 18> dispositivo{};
  Bytes configuracao;
  std::vector<std::string> textos;  // índices 1, 2, 3
  std::uint8_t epOut = 0, epIn = 0; // par do laço (o que entra em epOut sai em epIn)
  std::uint8_t epInt = 0;           // interrupção IN periódica; 0: nenhuma
  std::chrono::milliseconds periodo{0};
  Bytes relatorioHid;
  enum { Serial, Laco, Teclado } tipo = Serial;
};

// Builds the 18-byte USB device descriptor, with 16-bit fields low byte first: pid 0x7A01 is
// stored as 0x01, 0x7A. Bytes 14 to 16 are the string indices 1, 2 and 3, which select entries of
// Perfil::textos.
std::array<std::uint8_t, 18> descritorDispositivo(std::uint8_t classe, std::uint8_t pacote0,
                                                  std::uint16_t pid, std::uint16_t bcdUSB) {
  return {18,   1,    std::uint8_t(bcdUSB), std::uint8_t(bcdUSB >> 8), classe, 0,    0, pacote0,
          0x09, 0x12, std::uint8_t(pid),    std::uint8_t(pid >> 8),    0x00,   0x01, 1, 2,
          3,    1};
}

// Fecha o cabeçalho da configuração com o wTotalLength certo.
Bytes configuracao(std::uint8_t interfaces, std::uint8_t atributos, std::uint8_t potencia,
                   const Bytes &resto) {
  Bytes c(9 + resto.size());
  const std::uint8_t cab[9] = {9, 2, 0, 0, interfaces, 1, 0, atributos, potencia};
  std::copy(std::begin(cab), std::end(cab), c.begin());
  std::copy(resto.begin(), resto.end(), c.begin() + 9);
  // The total counts the 9-byte header plus everything after it, low byte first. The keyboard has
  // 25 bytes in resto, so the total is 34 and these bytes become 34 and 0.
  c[2] = std::uint8_t(c.size());
  c[3] = std::uint8_t(c.size() >> 8);
  return c;
}

// Built once on first use and never changed afterwards, so pointers and references to its elements
// stay valid; each simulated device keeps one.
const std::vector<Perfil> &perfis() {
  static const std::vector<Perfil> lista = [] {
    std::vector<Perfil> v;
    Perfil s;
    s.deviceId = "USB\\VID_1209&PID_7A01";
    s.instanceId = "TAVSIM0001";
    s.porta = 1;
    s.velocidade = VelocidadeTotal;
    s.dispositivo = descritorDispositivo(0x02, 64, 0x7A01, 0x0200);
    s.configuracao = configuracao(
        2, 0x80, 50, {9, 4,    0,    0,    1,    0x02, 0x02, 0x01, 0, // comunicação CDC-ACM
                      5, 0x24, 0x00, 0x10, 0x01,                      // cabeçalho CDC
                      5, 0x24, 0x01, 0x00, 0x01,                      // gerência de chamada
                      4, 0x24, 0x02, 0x02,                            // ACM
                      5, 0x24, 0x06, 0x00, 0x01,                      // união
                      7, 5,    0x83, 3,    8,    0,    16,            // notificação
                      9, 4,    1,    0,    2,    0x0A, 0,    0,    0, // dados CDC
                      7, 5,    0x02, 2,    64,   0,    0,    7,    5, 0x81, 2, 64, 0, 0});
    s.textos = {"Tavrel", "Tavrel Serial Simulada", "TAVSIM0001"};
    s.epOut = 0x02;
    s.epIn = 0x81;
    s.tipo = Perfil::Serial;
    v.push_back(s);

    Perfil l;
    l.deviceId = "USB\\VID_1209&PID_7A02";
    l.instanceId = "TAVSIM0002";
    l.porta = 2;
    l.velocidade = VelocidadeAlta;
    l.dispositivo = descritorDispositivo(0xFF, 64, 0x7A02, 0x0200);
    l.configuracao = configuracao(
        1, 0x80, 50,
        {9, 4, 0,    0, 3,    0xFF, 0, 0, 0, // alternativa 0
         7, 5, 0x01, 2, 0x00, 0x02, 0, 7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x82, 3, 8,    0,    4,
         9, 4, 0,    1, 3,    0xFF, 0, 0, 0, // alternativa 1: isócrono
         7, 5, 0x01, 2, 0x00, 0x02, 0, 7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x83, 1, 0x00, 0x04, 1});
    l.textos = {"Tavrel", "Tavrel Laco Simulado", "TAVSIM0002"};
    l.epOut = 0x01;
    l.epIn = 0x81;
    l.epInt = 0x82;
    l.periodo = std::chrono::milliseconds(10);
    l.tipo = Perfil::Laco;
    v.push_back(l);

    Perfil t;
    t.deviceId = "USB\\VID_1209&PID_7A03";
    t.instanceId = "5&2C3D4E&0&3";
    t.porta = 3;
    t.velocidade = VelocidadeBaixa;
    t.dispositivo = descritorDispositivo(0x00, 8, 0x7A03, 0x0110);
    t.dispositivo[16] = 0; // sem número de série
    // Teclado de inicialização, como no exemplo do padrão HID da USB.
    t.relatorioHid = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                      0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                      0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
                      0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                      0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
    // The HID descriptor must announce the report descriptor's length, so it is taken from the
    // vector. Only the low byte is variable below, which limits the report descriptor to 255
    // bytes.
    std::uint8_t tamRel = std::uint8_t(t.relatorioHid.size());
    t.configuracao =
        configuracao(1, 0xA0, 50, {9, 4, 0,    0,      1, 0x03, 0x01, 0x01, 0, 9, 0x21, 0x11, 0x01,
                                   0, 1, 0x22, tamRel, 0, 7,    5,    0x81, 3, 8, 0,    10});
    t.textos = {"Tavrel", "Tavrel Teclado Simulado"};
    t.epInt = 0x81;
    t.periodo = std::chrono::milliseconds(100);
    t.tipo = Perfil::Teclado;
    v.push_back(t);
    return v;
  }();
  return lista;
}

// Both identifiers must match; otherwise the result is nullptr, which callers turn into an error.
const Perfil *perfilDe(const Info &info) {
  for (const auto &p : perfis())
    if (p.deviceId == info.DeviceID && p.instanceId == info.InstanceID)
      return &p;
  return nullptr;
}

// Encodes a USB string descriptor: total length, type 3, then two bytes per character with a zero
// high byte. "Tavrel" has 6 characters and gives 14 bytes. The input should be ASCII and at most
// 126 characters, since the length must fit in one byte.
Bytes textoUsb(const std::string &s) {
  Bytes b = {std::uint8_t(2 + 2 * s.size()), 3};
  for (char c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

// Fila de bytes do laço, em blocos, com limite: OUT espera enquanto não couber.
class Fila {
public:
  static constexpr std::size_t Capacidade = 4 << 20;
  std::size_t bytes() const { return bytes_; }
  // An empty queue accepts a block of any size, since one larger than Capacidade would otherwise
  // wait forever. With 3 MiB queued, a 1 MiB block still fits but a 2 MiB block does not.
  bool cabe(std::size_t n) const { return bytes_ == 0 || bytes_ + n <= Capacidade; }
  void por(std::span<const std::uint8_t> d) {
    // Skipping empty blocks keeps blocos_ non-empty exactly when bytes_ is above zero.
    if (d.empty())
      return;
    blocos_.emplace_back(d.begin(), d.end());
    bytes_ += d.size();
  }
  // Takes up to destino.size() bytes across block borders, with frente_ marking how much of the
  // first block is already consumed. With blocks of 5 and 3 bytes and room for 6, it takes 5 and
  // then 1, leaving frente_ at 1 and bytes_ at 2.
  std::size_t tirar(std::span<std::uint8_t> destino) {
    std::size_t feito = 0;
    while (feito < destino.size() && !blocos_.empty()) {
      auto &b = blocos_.front();
      std::size_t k = std::min(destino.size() - feito, b.size() - frente_);
      std::copy_n(b.begin() + std::ptrdiff_t(frente_), k, destino.begin() + std::ptrdiff_t(feito));
      feito += k;
      frente_ += k;
      if (frente_ == b.size()) {
        blocos_.pop_front();
        frente_ = 0;
      }
    }
    bytes_ -= feito;
    return feito;
  }
  void limpar() {
    blocos_.clear();
    frente_ = bytes_ = 0;
  }

private:
  std::deque<Bytes> blocos_;
  std::size_t frente_ = 0;
  std::size_t bytes_ = 0;
};

class AparelhoSimulado;

class TransferenciaSimulada : public TransferenciaAssincrona {
public:
  using TransferenciaAssincrona::TransferenciaAssincrona;

protected:
  void cancelarNoBackend() override;
};

using Ptr = std::shared_ptr<TransferenciaSimulada>;

// Uma conclusão que a agenda simulada vai entregar.
struct Pronta {
  // Keeps the transfer alive between its removal from the device's queues and its conclusion.
  Ptr t;
  std::uint64_t n;
  std::uint32_t status;
};

class AparelhoSimulado : public Aparelho, public Controle {
public:
  AparelhoSimulado(const Info &info, const Perfil &p) : Aparelho(info), perfil_(p) {}

  void Desplugar() override {
    std::vector<Pronta> prontas;
    {
      std::lock_guard trava(mu_);
      // Set in the same locked section that empties the queues, so a concurrent submeter either
      // has its transfer collected here or sees the flag and reports the device as gone.
      desplugado_ = true;
      for (auto *fila : {&ins_, &outs_, &esperando_})
        for (auto &t : *fila)
          prontas.push_back({t, 0, UsbdAparelhoSumiu});
      ins_.clear();
      outs_.clear();
      esperando_.clear();
    }
    entregar(prontas);
  }

  void DefinirLatencia(std::chrono::microseconds atraso) override {
    std::lock_guard trava(mu_);
    latencia_ = atraso;
  }

  Erro ResetPipe(std::uint8_t endpoint) override {
    // Endpoint 0 is accepted separately because the control endpoint has no descriptor for
    // existeEndpoint to find.
    if (endpoint == 0 || existeEndpoint(endpoint))
      return {};
    return Erro("UsbDk_ResetPipe: o parametro esta incorreto");
  }

  Erro SetAltsetting(int interface, int alternativa) override {
    const Bytes &c = perfil_.configuracao;
    // Walks the descriptors by their length byte; the test for at least 2 prevents a zero length
    // from looping forever. For interface 0, alternative 1 of the loop device, it visits offsets
    // 0, 9, 18, 25 and 32 and matches at 39.
    for (std::size_t o = 0; o + 2 <= c.size() && c[o] >= 2; o += c[o]) {
      if (c[o + 1] == 4 && c[o + 2] == interface && c[o + 3] == alternativa) {
        std::lock_guard trava(mu_);
        alternativa_ = alternativa;
        return {};
      }
    }
    return Erro("UsbDk_SetAltsetting: o parametro esta incorreto");
  }

  Erro ResetDevice() override {
    std::lock_guard trava(mu_);
    fila_.limpar();
    return {};
  }

  void cancelar(TransferenciaSimulada *t) {
    std::vector<Pronta> prontas;
    {
      std::lock_guard trava(mu_);
      for (auto *fila : {&ins_, &outs_, &esperando_}) {
        // A transfer waits in at most one queue. If none has it, another path has already taken it
        // for conclusion and nothing is left to cancel.
        auto it = std::find_if(fila->begin(), fila->end(), [t](auto &p) { return p.get() == t; });
        if (it != fila->end()) {
          // The shared pointer is copied before the erase, which invalidates the iterator.
          prontas.push_back({*it, 0, UsbdCancelado});
          fila->erase(it);
          break;
        }
      }
    }
    entregar(prontas);
  }

protected:
  Resultado<std::shared_ptr<Transferencia>> preparar(TipoTransferencia tipo, std::uint8_t endpoint,
                                                     bool in, std::span<const std::uint8_t> dados,
                                                     std::size_t tamanho) override {
    return std::shared_ptr<Transferencia>(std::make_shared<TransferenciaSimulada>(
        shared_from_this(), tipo, endpoint, in, dados, tamanho));
  }

  Erro submeter(Transferencia &base, bool) override {
    // Submission itself always succeeds: an unplugged device or an unknown endpoint is reported
    // through the status of the transfer's conclusion.
    Ptr t = std::static_pointer_cast<TransferenciaSimulada>(base.shared_from_this());
    std::vector<Pronta> prontas;
    {
      std::lock_guard trava(mu_);
      if (desplugado_) {
        prontas.push_back({t, 0, UsbdAparelhoSumiu});
      } else if (t->tipo() == TipoTransferencia::Controle) {
        prontas.push_back(controle(t));
      } else if (!t->in() && t->endpoint() == perfil_.epOut && perfil_.epOut) {
        // A profile endpoint of 0 means there is none, hence the extra test in these conditions:
        // the keyboard has epOut 0, and endpoint 0 must not match it.
        outs_.push_back(t);
        bombear(prontas);
      } else if (t->in() && t->endpoint() == perfil_.epIn && perfil_.epIn) {
        ins_.push_back(t);
        bombear(prontas);
      } else if (t->in() && t->endpoint() == perfil_.epInt && perfil_.epInt) {
        // This branch must precede the generic IN branch, which would also accept epInt but would
        // never schedule its report.
        esperando_.push_back(t);
        std::weak_ptr<Aparelho> ap = weak_from_this();
        // The task holds the device weakly and does nothing if it is gone. Agenda's lock is taken
        // here while mu_ is held; that cannot deadlock because Agenda releases its own lock before
        // running tasks, which may take mu_.
        agenda().agendar(Relogio::now() + perfil_.periodo, [ap, t] {
          if (auto a = ap.lock())
            static_cast<AparelhoSimulado &>(*a).interrupcao(t);
        });
      } else if (t->in() && existeEndpoint(t->endpoint())) {
        esperando_.push_back(t); // endpoint sem dados: fica pendente até cancelar
      } else {
        prontas.push_back({t, 0, UsbdStallPid});
      }
    }
    entregar(prontas);
    return {};
  }

  Erro pararCaptura() override { return {}; }

private:
  bool existeEndpoint(std::uint8_t endereco) const {
    const Bytes &c = perfil_.configuracao;
    // Searches the descriptors of all alternate settings, not just the selected one, so endpoint
    // 0x83 of the loop device is found under either alternative.
    for (std::size_t o = 0; o + 2 <= c.size() && c[o] >= 2; o += c[o])
      if (c[o + 1] == 5 && c[o] >= 7 && c[o + 2] == endereco)
        return true;
    return false;
  }

  // Entrega as conclusões fora da trava, com o atraso configurado.
  void entregar(std::vector<Pronta> &prontas) {
    if (prontas.empty())
      return;
    // The latency is copied so that mu_ is free during conclusion: a callback run by concluir may
    // submit another transfer to this device, which takes mu_ again.
    std::chrono::microseconds atraso;
    {
      std::lock_guard trava(mu_);
      atraso = latencia_;
    }
    for (auto &c : prontas) {
      if (atraso.count() == 0) {
        // With no latency the conclusion happens on the calling thread, so a transfer can be
        // finished before submeter returns.
        c.t->concluir(c.n, c.status);
      } else {
        agenda().agendar(Relogio::now() + atraso, [c] { c.t->concluir(c.n, c.status); });
      }
    }
    prontas.clear();
  }

  // Move bytes entre as OUT que cabem na fila e as IN que esperam por eles.
  void bombear(std::vector<Pronta> &prontas) {
    // Requires mu_ to be held. The outer loop repeats because serving an IN frees room for a
    // waiting OUT, whose bytes may feed another IN. With 4 MiB queued, a 1 MiB OUT waits; after an
    // IN takes 1 MiB, the next pass accepts it.
    bool andou = true;
    while (andou) {
      andou = false;
      // Only the oldest OUT is tested, so a smaller one behind it cannot overtake and change the
      // byte order.
      while (!outs_.empty() && fila_.cabe(outs_.front()->area().size())) {
        Ptr t = outs_.front();
        outs_.pop_front();
        fila_.por(t->area());
        prontas.push_back({t, t->area().size(), UsbdSucesso});
        andou = true;
      }
      while (!ins_.empty() && fila_.bytes() > 0) {
        Ptr t = ins_.front();
        ins_.pop_front();
        // An IN concludes with whatever is available instead of waiting to fill up: 10 queued
        // bytes and a 64-byte area give n = 10.
        std::size_t n = fila_.tirar(t->area());
        prontas.push_back({t, n, UsbdSucesso});
        andou = true;
      }
    }
  }

  // Runs on the Agenda thread when the period ends. Cancelling and unplugging remove the transfer
  // from esperando_ under the same lock, so whichever path removes it is the one that concludes
  // it.
  void interrupcao(const Ptr &t) {
    std::vector<Pronta> prontas;
    {
      std::lock_guard trava(mu_);
      auto it = std::find(esperando_.begin(), esperando_.end(), t);
      if (it == esperando_.end())
        return; // já cancelada
      esperando_.erase(it);
      Bytes r(8, 0);
      if (perfil_.tipo == Perfil::Teclado) {
        // Digita "tavrel " sem parar: tecla apertada, depois solta.
        static const std::uint8_t teclas[] = {0x17, 0x04, 0x19, 0x15, 0x08, 0x0F, 0x2C};
        // Even counts press a key and odd counts send all zeros as the release. Count 0 sends
        // teclas[0], 1 releases it, 2 sends teclas[1]; the seven keys repeat after 14 reports.
        if (contador_ % 2 == 0)
          r[2] = teclas[(contador_ / 2) % sizeof teclas];
      } else {
        // The loop device reports the queued byte count in r[0..3] and the report counter in
        // r[4..7], low byte first. With 258 bytes queued, r[0] is 2 and r[1] is 1.
        std::uint32_t b = std::uint32_t(fila_.bytes()), k = std::uint32_t(contador_);
        for (int i = 0; i < 4; ++i) {
          r[i] = std::uint8_t(b >> (8 * i));
          r[4 + i] = std::uint8_t(k >> (8 * i));
        }
      }
      ++contador_;
      // A shorter area receives a truncated report, and n says how much was copied.
      std::size_t n = std::min(r.size(), t->area().size());
      std::copy_n(r.begin(), n, t->area().begin());
      prontas.push_back({t, n, UsbdSucesso});
    }
    entregar(prontas);
  }

  // Responde um pedido de controle; o que não é reconhecido dá stall.
  Pronta controle(const Ptr &t) {
    // Called by submeter with mu_ held, so it must neither take that lock nor conclude the
    // transfer; it only returns the outcome.
    Bytes &a = t->area();
    if (a.size() < 8)
      return {t, 0, UsbdStallPid};
    std::uint8_t tipo = a[0], pedido = a[1];
    std::uint16_t valor = le16(&a[2]);
    // The area starts with the 8-byte setup packet and the data stage follows. The counts returned
    // here cover only the data stage.
    std::size_t estagio = a.size() - 8;
    std::span<std::uint8_t> dados(a.data() + 8, estagio);
    auto responder = [&](const Bytes &r) -> Pronta {
      if (!t->in())
        return {t, 0, UsbdStallPid};
      // The reply is cut to the room offered, as hosts often read a descriptor in two steps. A
      // 9-byte request for the keyboard's 34-byte configuration returns its header, which carries
      // the total length.
      std::size_t n = std::min(r.size(), estagio);
      std::copy_n(r.begin(), n, dados.begin());
      return {t, n, UsbdSucesso};
    };
    auto aceitar = [&]() -> Pronta { return {t, estagio, UsbdSucesso}; };
    std::uint8_t tipoDesc = std::uint8_t(valor >> 8), idx = std::uint8_t(valor);
    // Joins request type and request code into one key: 0x80 and 0x06 become 0x8006.
    switch (tipo << 8 | pedido) {
    case 0x8006: // GET_DESCRIPTOR
      if (tipoDesc == 1)
        return responder(Bytes(perfil_.dispositivo.begin(), perfil_.dispositivo.end()));
      if (tipoDesc == 2 && idx == 0)
        return responder(perfil_.configuracao);
      // String index 0 is the list of supported languages, here only 0x0409.
      if (tipoDesc == 3 && idx == 0)
        return responder({4, 3, 0x09, 0x04});
      // Indices past the profile's list end in a stall: the keyboard has two strings, so index 3
      // is refused.
      if (tipoDesc == 3 && idx >= 1 && idx <= perfil_.textos.size())
        return responder(textoUsb(perfil_.textos[idx - 1]));
      break;
    case 0x8106: // GET_DESCRIPTOR da interface (HID)
      if (perfil_.tipo == Perfil::Teclado && tipoDesc == 0x22)
        return responder(perfil_.relatorioHid);
      // The HID descriptor sits inside the configuration after the 9-byte header and the 9-byte
      // interface descriptor, so it occupies bytes 18 to 26. Changing that layout requires
      // changing these offsets.
      if (perfil_.tipo == Perfil::Teclado && tipoDesc == 0x21)
        return responder(
            Bytes(perfil_.configuracao.begin() + 18, perfil_.configuracao.begin() + 27));
      break;
    case 0x8000:
    case 0x8100:
    case 0x8200: // GET_STATUS
      return responder({0, 0});
    case 0x8008: // GET_CONFIGURATION
      return responder({1});
    case 0x810A: // GET_INTERFACE
      return responder({std::uint8_t(alternativa_)});
    case 0x0009:
    case 0x0001:
    case 0x0003:
    case 0x0201: // SET_CONFIGURATION, features
      return aceitar();
    case 0x010B: // SET_INTERFACE
      alternativa_ = valor;
      return aceitar();
    }
    if (perfil_.tipo == Perfil::Serial) {
      // With fewer than 7 data bytes the request falls through to the stall, so linha_ is never
      // partly overwritten. The stored bytes are what request 0x21 returns.
      if (tipo == 0x21 && pedido == 0x20 && estagio >= 7) { // SET_LINE_CODING
        std::copy_n(dados.begin(), 7, linha_.begin());
        return aceitar();
      }
      if (tipo == 0xA1 && pedido == 0x21)
        return responder(Bytes(linha_.begin(), linha_.end()));
      if (tipo == 0x21 && (pedido == 0x22 || pedido == 0x23))
        return aceitar();
    }
    if (perfil_.tipo == Perfil::Teclado) {
      if (tipo == 0x21 && (pedido == 0x09 || pedido == 0x0A || pedido == 0x0B))
        return aceitar();
      if (tipo == 0xA1 && pedido == 0x01)
        return responder(Bytes(8, 0));
      if (tipo == 0xA1 && pedido == 0x03)
        return responder({1});
    }
    if (perfil_.tipo == Perfil::Laco) {
      if (tipo == 0xC0 && pedido == 0x01) { // bytes na fila
        std::uint32_t b = std::uint32_t(fila_.bytes());
        return responder(
            {std::uint8_t(b), std::uint8_t(b >> 8), std::uint8_t(b >> 16), std::uint8_t(b >> 24)});
      }
      if (tipo == 0x40 && pedido == 0x02) { // esvazia a fila
        fila_.limpar();
        return aceitar();
      }
    }
    // Reached by requests that no case above answered, including known ones with an unsupported
    // descriptor type or index.
    return {t, 0, UsbdStallPid};
  }

  // Refers to an element of the static list in perfis(), so the device does not own it.
  const Perfil &perfil_;
  std::mutex mu_; // estado do aparelho; nunca tomada ao concluir uma transferência
  bool desplugado_ = false;
  std::chrono::microseconds latencia_{0};
  int alternativa_ = 0;
  std::uint64_t contador_ = 0;
  std::array<std::uint8_t, 7> linha_ = {0x80, 0x25, 0, 0, 0, 0, 8}; // 9600 8N1
  Fila fila_;
  // ins_ and outs_ hold bulk transfers waiting for bytes or room; esperando_ holds interrupt reads
  // until their period ends and reads on endpoints that produce no data.
  std::deque<Ptr> ins_, outs_, esperando_;
};

void TransferenciaSimulada::cancelarNoBackend() {
  // The cast holds because these transfers are created only by AparelhoSimulado::preparar. The
  // transfer may conclude just before this call; cancelar then finds it in no queue and does
  // nothing.
  static_cast<AparelhoSimulado &>(*aparelho_).cancelar(this);
}

class BackendSimulado : public Backend {
public:
  bool Disponivel() override { return true; }
  Resultado<std::vector<Info>> Listar() override { return Catalogo(); }
  Resultado<std::vector<std::uint8_t>> DescritorConfiguracao(std::uint64_t indice,
                                                             const Info &info) override {
    const Perfil *p = perfilDe(info);
    // Each profile has a single configuration, so any index other than 0 is an error.
    if (!p || indice != 0)
      return Erro("UsbDk_GetConfigurationDescriptor: o sistema nao pode encontrar o arquivo "
                  "especificado");
    return p->configuracao;
  }
  Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info &info) override {
    const Perfil *p = perfilDe(info);
    if (!p)
      return Erro("o UsbDk nao conseguiu pegar o aparelho (desplugue e plugue de novo; se "
                  "continuar, reinicie o PC): o sistema nao pode encontrar o arquivo especificado");
    // Blocks the calling thread for the configured delay, read once here, so a later change
    // affects only later captures.
    std::this_thread::sleep_for(std::chrono::milliseconds(atrasoCaptura.load()));
    // Each capture creates a new device with an empty queue and its own counters, even for the
    // same Info.
    return std::shared_ptr<Aparelho>(std::make_shared<AparelhoSimulado>(info, *p));
  }
};

} // namespace

std::vector<Info> Catalogo() {
  std::vector<Info> v;
  for (const auto &p : perfis())
    v.push_back(montarInfo(p.deviceId, p.instanceId, p.porta, p.velocidade, p.dispositivo));
  return v;
}

void DefinirAtrasoCaptura(std::chrono::milliseconds atraso) { atrasoCaptura = atraso.count(); }

Backend &backendSimulado() {
  static BackendSimulado b;
  return b;
}

// Aparelho and Controle are unrelated bases of the simulated device, so moving from one to the
// other needs a runtime cast, which gives nullptr for devices of other backends.
Controle *controle(Aparelho &ap) { return dynamic_cast<Controle *>(&ap); }

} // namespace tavrel::usbdk::simulado
