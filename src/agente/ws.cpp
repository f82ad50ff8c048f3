/*
 * Adapts the agent's WebSocket client to the whole-message interface of the control session.
 * Discar opens a client in message mode and hands it to a wrapper, which from then on forwards
 * every call to it and keeps no state besides that pointer.
 */
#include "agente/ws.hpp"

#include "agente/cliente_ws.hpp"

namespace tavrel::agente {

namespace {

// Tempo máximo do aperto de mão de fechamento.
constexpr auto PrazoFechar = std::chrono::seconds(2);
// Maior mensagem antes de DefinirLimite.
constexpr std::size_t LimitePadrao = std::size_t{16} << 20;

// A sessão de controle: mensagens inteiras sobre o cliente WebSocket.
class ConexaoImpl final : public ConexaoWS {
public:
  explicit ConexaoImpl(std::shared_ptr<ClienteWS> c) : c_(std::move(c)) {}
  // Stopping is explicit because c_ is shared: releasing this reference would not end the client
  // while another holder remains.
  ~ConexaoImpl() override { c_->Parar(); }

  void DefinirLimite(std::size_t bytes) override { c_->DefinirLimite(bytes); }

  Erro Escrever(std::string_view dados, bool binaria, Duracao prazo) override {
    // Enviar takes a message in pieces, so the text becomes a one-piece list that points into
    // dados without copying it here.
    const std::span<const std::uint8_t> partes[] = {
        {reinterpret_cast<const std::uint8_t *>(dados.data()), dados.size()}};
    return c_->Enviar(binaria, partes, prazo);
  }

  Resultado<MensagemWS> Ler(std::stop_token parar, Duracao prazo) override {
    return c_->Ler(std::move(parar), prazo);
  }

  void Fechar(std::uint16_t codigo, std::string_view motivo) override {
    c_->Fechar(codigo, motivo, PrazoFechar);
  }

  void FecharJa() override { c_->FecharJa(); }

private:
  std::shared_ptr<ClienteWS> c_;
};

} // namespace

Resultado<std::unique_ptr<ConexaoWS>> ConexaoWS::Discar(LinhaES &linha, const ClienteHTTP &cliente,
                                                        const std::string &url, Duracao prazo,
                                                        std::optional<RespostaHTTP> *recusa,
                                                        std::stop_token parar) {
  // The limit of 16 << 20 = 16,777,216 bytes is passed at dialing, before the caller has a
  // connection on which to call DefinirLimite.
  auto c = ClienteWS::Discar(linha, cliente, url, prazo, ClienteWS::Modo::Mensagens, LimitePadrao,
                             recusa, std::move(parar));
  if (!c)
    return c.erro();
  return std::unique_ptr<ConexaoWS>(std::make_unique<ConexaoImpl>(std::move(*c)));
}

} // namespace tavrel::agente
