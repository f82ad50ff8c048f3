#include "ponte.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel {

using namespace std::chrono_literals;
using usbiphost::Pedido;
using usbiphost::Resposta;

namespace {

bool escreverTudo(int fd, const std::uint8_t *p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

} // namespace

Ponte::Ponte(usbiphost::Cliente &c, std::vector<std::uint8_t> configuracao,
             std::filesystem::path soquete, int emVoo)
    : c_(c), configuracao_(std::move(configuracao)), caminho_(std::move(soquete)), emVoo_(emVoo) {}

Ponte::~Ponte() { Fechar(); }

Erro Ponte::Abrir() {
  // Primeiro endpoint bulk de cada sentido, na ordem dos descritores.
  for (std::size_t i = 0; i + 1 < configuracao_.size() && configuracao_[i] >= 2;
       i += configuracao_[i]) {
    if (configuracao_[i + 1] != 5 || i + 3 >= configuracao_.size())
      continue;
    std::uint8_t endereco = configuracao_[i + 2], atributos = configuracao_[i + 3];
    if ((atributos & 3) != 2)
      continue;
    if ((endereco & 0x80) && !epIn_)
      epIn_ = endereco & 0x0f;
    if (!(endereco & 0x80) && !epOut_)
      epOut_ = endereco & 0x0f;
  }
  if (!epIn_ || !epOut_)
    return Erro("aparelho sem endpoints bulk IN e OUT");

  escuta_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string caminho = caminho_.string();
  if (caminho.size() >= sizeof a.sun_path)
    return Erro("caminho do soquete longo demais");
  std::copy(caminho.begin(), caminho.end(), a.sun_path);
  ::unlink(caminho.c_str());
  if (::bind(escuta_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(escuta_, 1) != 0)
    return Erro::deSistema(std::error_code(errno, std::generic_category()));
  aceitador_ = std::thread([this] { aceitar(); });
  return {};
}

void Ponte::Fechar() {
  if (escuta_ >= 0)
    ::shutdown(escuta_, SHUT_RDWR);
  if (aceitador_.joinable())
    aceitador_.join();
  if (escuta_ >= 0)
    ::close(escuta_);
  escuta_ = -1;
}

void Ponte::aceitar() {
  for (;;) {
    int cliente = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cliente < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    servir(cliente);
  }
}

void Ponte::submeterIn(int cliente, std::uint64_t vez) {
  Pedido p{.endpoint = epIn_, .in = true, .tamanho = Pedaco};
  std::lock_guard trava(mu_);
  if (!ativo_ || vez != vez_)
    return;
  // O seqnum só é conhecido depois de Submeter; a conclusão espera a trava para lê-lo. Um IN
  // desfeito responde com o seqnum do unlink, por isso o do IN vem guardado aqui.
  auto meu = std::make_shared<std::uint32_t>(0);
  // Só escreve no cliente da mesma vez (o número do fd pode ser de outro cliente depois), e
  // só sai de ins_ depois de escrever: quem fecha o fd espera ins_ esvaziar.
  auto seq = c_.Submeter(p, [this, cliente, meu, vez](Resposta r) {
    bool seguir;
    {
      std::lock_guard t(mu_);
      seguir = ativo_ && vez == vez_ && r.Tipo == usbip::RetSubmit && r.Status == 0;
    }
    if (seguir && !r.Dados.empty() && !escreverTudo(cliente, r.Dados.data(), r.Dados.size()))
      seguir = false;
    if (seguir)
      submeterIn(cliente, vez);
    {
      std::lock_guard t(mu_);
      ins_.erase(*meu);
    }
    cv_.notify_all();
  });
  if (seq) {
    *meu = *seq;
    ins_.insert(*seq);
  }
}

void Ponte::servir(int cliente) {
  std::uint64_t vez;
  {
    std::lock_guard trava(mu_);
    ativo_ = true;
    vez = ++vez_;
  }
  for (int i = 0; i < emVoo_; ++i)
    submeterIn(cliente, vez);

  std::vector<std::uint8_t> buf(Pedaco);
  for (;;) {
    ssize_t n = ::read(cliente, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    {
      std::unique_lock trava(mu_);
      cv_.wait(trava, [&] { return outs_ < emVoo_; });
      ++outs_;
    }
    Pedido p{.endpoint = epOut_, .in = false, .dados = {buf.begin(), buf.begin() + n}};
    auto seq = c_.Submeter(p, [this](Resposta) {
      std::lock_guard t(mu_);
      --outs_;
      cv_.notify_all();
    });
    if (!seq) {
      std::lock_guard t(mu_);
      --outs_;
      break;
    }
  }

  // O cliente saiu: desfaz os IN pendentes e espera todos terminarem antes de fechar o fd
  // (shutdown solta quem estiver preso escrevendo nele).
  ::shutdown(cliente, SHUT_RDWR);
  std::unique_lock trava(mu_);
  ativo_ = false;
  std::set<std::uint32_t> pendentes = ins_;
  trava.unlock();
  for (auto seq : pendentes)
    (void)c_.Desfazer(seq, [](Resposta) {});
  trava.lock();
  cv_.wait_for(trava, 5s, [&] { return ins_.empty() && outs_ == 0; });
  trava.unlock();
  ::close(cliente);
}

} // namespace tavrel
