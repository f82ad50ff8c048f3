// Barramento entre instâncias do servidor que dividem um banco: leva textos de uma instância a
// outra (ou a todas). Sem Boost aqui: quem implementa escolhe o transporte.
#pragma once

#include <functional>
#include <string>

namespace tavrel::servidor {

class Barramento {
public:
  // Recebe o texto e a instância que o mandou.
  using Receptor = std::function<void(const std::string &de, std::string texto)>;
  virtual ~Barramento() = default;

  // Enfileira `texto` para a instância `para` (vazio: todas as outras); nunca espera. O texto
  // pode ter qualquer tamanho (uma lista de dispositivos passa de megabytes): um transporte
  // com limite por aviso guarda o corpo à parte e avisa só que há correio. Para uma instância
  // que não existe mais, o texto se perde.
  virtual void enviar(const std::string &para, std::string texto) = 0;
  // Instala quem recebe os textos desta instância: chamado na thread do io_context, na ordem
  // em que cada remetente mandou.
  virtual void receber(Receptor r) = 0;
};

} // namespace tavrel::servidor
