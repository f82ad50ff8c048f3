#include <gtest/gtest.h>

#include <thread>

#include "aparelho_falso.hpp"
#include "comum/linha.hpp"
#include "par.hpp"
#include "usbdk/simulado.hpp"
#include "usbip/exportar.hpp"
#include "usbip/servidor.hpp"

namespace tavrel::usbip {
namespace {

using namespace teste;

// Multi-byte fields are little-endian, as USB descriptors are: 0x09, 0x12 is vendor 0x1209, 0x02,
// 0x7A is product 0x7A02 and 0x34, 0x12 is release 0x1234.
const Bytes dispositivo = {18,   1,    0,    2,    0xEF, 2, 1, 64, 0x09,
                           0x12, 0x02, 0x7A, 0x34, 0x12, 1, 2, 3,  1};

// Configuração com a interface 0 em duas alternativas e a interface 1.
const Bytes configuracao = {
    9, 2,    50,   0,    2, 7,    0,    0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0x01, 0x02, 0, // if 0 alt 0
    7, 5,    0x81, 2,    0, 2,    0,                                                  // bulk IN
    7, 5,    0x01, 2,    0, 2,    0,                                                  // bulk OUT
    9, 4,    0,    1,    1, 0xFE, 0x09, 0x09, 0, // if 0 alt 1: outra classe, não conta
    7, 5,    0x81, 1,    0, 4,    1,             // mesmo endereço, agora isócrono
    9, 4,    1,    0,    1, 3,    1,    1,    0, // if 1
    5, 0x24, 0,    0x10, 1,                      // descritor de classe: pulado
    7, 5,    0x83, 3,    8, 0,    10,            // interrupção
};

TEST(Descrever, RegistroETabelaDeEndpoints) {
  auto d = descrever("1-1", 3, dispositivo, configuracao);
  ASSERT_TRUE(d);
  const auto &r = d->dispositivo;
  EXPECT_EQ(r.path, "/tavrel/1-1");
  EXPECT_EQ(r.busid, "1-1");
  EXPECT_EQ(r.busnum, 1u);
  EXPECT_EQ(r.devnum, 1u);
  EXPECT_EQ(r.speed, 3u);
  EXPECT_EQ(r.idVendor, 0x1209);
  EXPECT_EQ(r.idProduct, 0x7A02);
  EXPECT_EQ(r.bcdDevice, 0x1234);
  EXPECT_EQ(r.bDeviceClass, 0xEF);
  EXPECT_EQ(r.bDeviceSubClass, 2);
  EXPECT_EQ(r.bDeviceProtocol, 1);
  EXPECT_EQ(r.bNumConfigurations, 1);
  EXPECT_EQ(r.bConfigurationValue, 7);
  EXPECT_EQ(r.bNumInterfaces, 2);
  using I = std::array<std::uint8_t, 3>;
  // One entry per interface, taken from alternate 0: interface 0 gives FF/01/02 even though its
  // alternate 1 says FE/09/09.
  EXPECT_EQ(r.interfaces, (std::vector<I>{{0xFF, 0x01, 0x02}, {3, 1, 1}}));
  // The table is keyed by endpoint address, and 0x81 occurs twice: bulk in alternate 0,
  // isochronous in alternate 1. The later descriptor is the one expected to remain.
  EXPECT_EQ(d->eps, (TabelaEndpoints{{0x81, TipoTransferencia::Isocronico},
                                     {0x01, TipoTransferencia::Bulk},
                                     {0x83, TipoTransferencia::Interrupcao}}));
  EXPECT_EQ(vidDe(dispositivo), 0x1209);
  // The vendor id sits at offsets 8 and 9, so 9 bytes end one short of it and the answer is 0.
  EXPECT_EQ(vidDe(Bytes(9, 0)), 0);
}

TEST(Descrever, DescritoresCurtosOuMalFormados) {
  // A device descriptor has 18 bytes; 17 must give an error. Bad configurations, in the table
  // below, are tolerated instead.
  EXPECT_EQ(descrever("1-1", 3, Bytes(17, 0), configuracao).erro().texto(),
            "descritor de dispositivo invalido");
  // Each case gives the bytes, then the expected number of interfaces, number of endpoints and
  // configuration value. Four bytes stop before the value at offset 5, hence 0. A descriptor
  // length of 0 or 1 does not even cover its own length and type bytes, and 0 would never advance,
  // so the walk ends there and the endpoint after it is not found. An interface descriptor needs 9
  // bytes, so one of 8 is not counted.
  struct {
    const char *nome;
    Bytes cfg;
    std::size_t interfaces, eps;
    std::uint8_t valor;
  } casos[] = {
      {"4 bytes", {9, 2, 4, 0}, 0, 0, 0},
      {"comprimento 0 encerra",
       {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 0, 4, 7, 5, 0x81, 2, 0, 2, 0},
       0,
       0,
       1},
      {"comprimento 1 encerra",
       {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 1, 4, 7, 5, 0x81, 2, 0, 2, 0},
       0,
       0,
       1},
      {"passa do fim",
       {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 2, 0, 2, 7, 5, 0x02, 2, 0, 2},
       0,
       1,
       1},
      {"interface curta ignorada",
       {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 8, 4, 0, 0, 1, 3, 1, 1},
       0,
       0,
       1},
  };
  for (auto &c : casos) {
    auto d = descrever("1-1", 3, dispositivo, c.cfg);
    ASSERT_TRUE(d) << c.nome;
    EXPECT_EQ(d->dispositivo.interfaces.size(), c.interfaces) << c.nome;
    EXPECT_EQ(d->eps.size(), c.eps) << c.nome;
    EXPECT_EQ(d->dispositivo.bConfigurationValue, c.valor) << c.nome;
  }
}

TEST(Descrever, Velocidades) {
  // Speeds 1 to 3 keep their number, and 4 becomes 5 because Linux numbers SuperSpeed 5. Values
  // with no match, here 0 and 9, fall back to 3, high speed.
  std::pair<std::uint64_t, std::uint32_t> tabela[] = {{0, 3}, {1, 1}, {2, 2},
                                                      {3, 3}, {4, 5}, {9, 3}};
  for (auto [usbdk, usbip] : tabela)
    EXPECT_EQ(velocidadeUsbip(usbdk), usbip) << usbdk;
}

TEST(Exportar, PelaCapturaSimuladaEAdaptador) {
  usbdk::usarSimulado(true);
  auto lista = usbdk::Listar();
  ASSERT_TRUE(lista);
  // The test depends on the simulated list holding the keyboard at index 2; the IDWindows check
  // further down confirms it.
  const usbdk::Info &teclado = (*lista)[2];
  auto e = ExportarUsbDk("1-1", teclado);
  ASSERT_TRUE(e) << e.erro().texto();
  EXPECT_EQ(e->BusID, "1-1");
  EXPECT_EQ(e->Velocidade, 1u); // baixa velocidade
  EXPECT_EQ(e->Descritor, Bytes(teclado.Bruto.begin(), teclado.Bruto.end()));
  EXPECT_EQ(e->Configuracao, *usbdk::DescritorConfiguracao(0, teclado));
  usbdk::Info estranho = teclado;
  estranho.InstanceID = "OUTRO";
  // rfind with position 0 returns 0 only when the text starts with this prefix, so the detail
  // after it is left open.
  EXPECT_EQ(
      ExportarUsbDk("1-1", estranho).erro().texto().rfind("UsbDk_GetConfigurationDescriptor: ", 0),
      0u);

  auto capturado = usbdk::Iniciar(teclado);
  ASSERT_TRUE(capturado);
  AparelhoUsbDk ap(*capturado);
  EXPECT_EQ(ap.IDWindows(), usbdk::simulado::IdTeclado);
  for (int tipo : {1, 4})
    EXPECT_EQ(ap.Enviar(TipoTransferencia(tipo), 0x81, true, {}, 8).erro().texto(),
              "tipo de transferencia " + std::to_string(tipo) + " nao suportado");
  // The refusals above must come before anything is queued, otherwise an entry would be counted
  // here.
  EXPECT_EQ(ap.capturado().QuantasPendentes(), 0u); // nada chegou ao aparelho
  auto p = ap.Enviar(TipoTransferencia::Interrupcao, 0x81, true, {}, 8);
  ASSERT_TRUE(p);
  Conclusao c = (*p)->Esperar();
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(c.n, 8u);
  EXPECT_FALSE(ap.Parar());
  EXPECT_EQ(ap.Enviar(TipoTransferencia::Bulk, 0x01, false, Bytes{1}, 1).erro().texto(),
            "aparelho sendo devolvido ao Windows");
  usbdk::usarSimulado(false);
}

struct Atendimento {
  LinhaES linha;
  Par par;
  AparelhoFalso ap;
  Registro reg;
  Exportado exp{"1-1", 3, dispositivo, configuracao};
  Erro fim;
  std::thread t;
  bool acabou = false;
  void comecar() {
    t = std::thread([this] {
      fim = ServirComRegistro(*par.servidor, linha, ap, &reg, exp);
      par.servidor->Close();
    });
  }
  Erro terminar() {
    par.cliente->Close();
    t.join();
    return fim;
  }
};

TEST(Servir, ImportacaoCorretaSemInterfacesELeituraAntecipada) {
  Atendimento a;
  a.comecar();
  // A importação e o primeiro comando chegam numa só escrita.
  Submit setConfig{.seq = 5, .direcao = 0, .ep = 0, .setup = {0, 9, 7, 0, 0, 0, 0, 0}};
  // The server may read past the import request and receive the URB's bytes with it. Those bytes
  // must be carried into the session, or the reply to seq 5 would never come.
  a.par.cliente->Write(opReq(OpReqImport) + busid("1-1") + setConfig.bytes());
  Bytes op = lerN(*a.par.cliente, 8);
  EXPECT_EQ(op, (Bytes{1, 0x11, 0, 3, 0, 0, 0, 0}));
  Bytes reg = lerN(*a.par.cliente, 312);
  DescricaoDispositivo esperado = descrever("1-1", 3, dispositivo, configuracao)->dispositivo;
  EXPECT_EQ(reg, esperado.serializar(false));
  URB r = lerRet(*a.par.cliente, true);
  EXPECT_EQ(r.Tipo, RetSubmit);
  EXPECT_EQ(r.Seq, 5u);
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(a.terminar());
  // SET_CONFIGURATION is answered by the server itself, so the device must not have received a
  // transfer.
  EXPECT_TRUE(a.ap.envios.empty());
  std::string t = a.reg.Texto();
  for (const char *l :
       {" IMPORT busid=1-1 velocidade=3\n", " descritor=12010002ef", " configuracao=09023200020700",
        " LOCAL seq=5 SET_CONFIGURATION 7 (respondido ok sem enviar)\n", " FIM sessao: <nil>\n"})
    EXPECT_NE(t.find(l), std::string::npos) << l << "\n" << t;
}

TEST(Servir, BusIdErradoOuSemZero) {
  // The second id fills all 32 bytes of the field and leaves no terminating zero, so reading it
  // must stop at the field's width. Both cases get a reply with status 1 and then the end of the
  // connection.
  for (std::string pedido : {std::string("1-2"), std::string(32, '9')}) {
    Atendimento a;
    a.comecar();
    a.par.cliente->Write(opReq(OpReqImport) + busid(pedido));
    EXPECT_EQ(lerTudo(*a.par.cliente), (Bytes{1, 0x11, 0, 3, 0, 0, 0, 1}));
    EXPECT_EQ(a.terminar().texto(), "busid pedido \"" + pedido + "\", oferecido \"1-1\"");
  }
}

TEST(Servir, ListaComInterfaces) {
  Atendimento a;
  a.comecar();
  a.par.cliente->Write(opReq(OpReqDevlist));
  Bytes b = lerTudo(*a.par.cliente); // o servidor termina sem ler mais nada
  // Header 8, device count 4, record 312 and two interfaces of 4 bytes: 332 in all. Each interface
  // entry is class, subclass, protocol and a padding zero.
  ASSERT_EQ(b.size(), 8u + 4 + 312 + 2 * 4);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{1, 0x11, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Bytes(b.end() - 8, b.end()), (Bytes{0xFF, 1, 2, 0, 3, 1, 1, 0}));
  EXPECT_FALSE(a.terminar());
}

TEST(Servir, OperacaoDesconhecidaEFalhas) {
  {
    Atendimento a;
    a.comecar();
    a.par.cliente->Write(opReq(0x1234));
    EXPECT_TRUE(lerTudo(*a.par.cliente).empty());
    EXPECT_EQ(a.terminar().texto(), "operacao USB/IP desconhecida 0x1234");
  }
  {
    Atendimento a;
    // The client sends no request here, so the expected error can come only from checking the
    // descriptor.
    a.exp.Descritor.resize(10);
    a.comecar();
    EXPECT_EQ(a.terminar().texto(), "descritor de dispositivo invalido");
  }
  {
    Atendimento a;
    a.comecar();
    // Only 10 of the 32 id bytes arrive before the close, so the session ends with a cut-off read
    // and not with a wrong id.
    a.par.cliente->Write(opReq(OpReqImport) + Bytes(10, '1'));
    a.par.cliente->Close();
    a.t.join();
    EXPECT_EQ(a.fim.texto(), "unexpected EOF");
  }
}

} // namespace
} // namespace tavrel::usbip
