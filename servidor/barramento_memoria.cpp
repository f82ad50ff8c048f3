/*
 * Passes texts between instances of one process by posting them to each recipient's executor. The
 * constructor puts a shared Membro in the network's map under the instance id, receber fills in
 * its receptor, and enviar picks the matching members under the network lock and posts after
 * letting it go. The receptor therefore runs on the recipient's executor, not inside the sender's
 * call.
 */
#include "servidor/barramento_memoria.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace tavrel::servidor {

struct BarramentoMemoria::Rede::Membro {
  boost::asio::any_io_executor executor;
  Receptor receptor; // vazio depois que a instância saiu
};

BarramentoMemoria::BarramentoMemoria(Rede &rede, std::string instancia,
                                     boost::asio::any_io_executor executor)
    : rede_(rede), instancia_(std::move(instancia)),
      eu_(std::make_shared<Rede::Membro>(Rede::Membro{std::move(executor), {}})) {
  std::lock_guard l(rede_.mu_);
  rede_.membros_[instancia_] = eu_;
}

BarramentoMemoria::~BarramentoMemoria() {
  std::lock_guard l(rede_.mu_);
  rede_.membros_.erase(instancia_);
  // Entregas já postadas acham o receptor vazio e não chamam uma instância destruída.
  eu_->receptor = nullptr;
}

void BarramentoMemoria::enviar(const std::string &para, std::string texto) {
  // The shared pointers copied here keep a member alive for its pending deliveries after the map
  // has dropped it.
  std::vector<std::shared_ptr<Rede::Membro>> destinos;
  {
    std::lock_guard l(rede_.mu_);
    for (auto &[id, m] : rede_.membros_)
      if (id != instancia_ && (para.empty() || id == para))
        destinos.push_back(m);
  }
  for (auto &m : destinos)
    boost::asio::post(m->executor, [m, de = instancia_, texto] {
      if (m->receptor)
        m->receptor(de, texto);
    });
}

void BarramentoMemoria::receber(Receptor r) {
  std::lock_guard l(rede_.mu_);
  eu_->receptor = std::move(r);
}

} // namespace tavrel::servidor
