// Barramento em memória: várias instâncias num processo só (testes). Cada instância entrega
// no executor dela; uma instância destruída sai da rede e o que ainda ia para ela se perde,
// como num processo que morreu.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "servidor/barramento.hpp"

namespace tavrel::servidor {

class BarramentoMemoria final : public Barramento {
public:
  // O meio que as instâncias dividem; vive mais que todas elas.
  class Rede {
  public:
    struct Membro;

  private:
    friend class BarramentoMemoria;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Membro>> membros_;
  };

  BarramentoMemoria(Rede &rede, std::string instancia, boost::asio::any_io_executor executor);
  ~BarramentoMemoria() override;
  BarramentoMemoria(const BarramentoMemoria &) = delete;
  BarramentoMemoria &operator=(const BarramentoMemoria &) = delete;

  void enviar(const std::string &para, std::string texto) override;
  void receber(Receptor r) override;

private:
  Rede &rede_;
  std::string instancia_;
  std::shared_ptr<Rede::Membro> eu_;
};

} // namespace tavrel::servidor
