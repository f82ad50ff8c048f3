#include <gtest/gtest.h>

#include <thread>

#include "par.hpp"
#include "usbip/conexao.hpp"
#include "usbip/mensagens.hpp"

namespace tavrel::usbip {
namespace {

using namespace teste;

// Bytes escritos em hexadecimal; espaços só separam.
Bytes deHex(std::string_view h) {
  Bytes b;
  std::string d;
  for (char c : h) {
    if (c == ' ')
      continue;
    d.push_back(c);
    // A byte is stored once two digits are collected, wherever the spaces fall: "0111 8003" gives
    // 01 11 80 03. A single digit left at the end is dropped.
    if (d.size() == 2) {
      b.push_back(static_cast<std::uint8_t>(std::stoi(d, nullptr, 16)));
      d.clear();
    }
  }
  return b;
}

// Gives a fixed-size view of the first N bytes without copying. b must hold at least N bytes and
// outlive the view; extra bytes are ignored, as when fixo<312> is used on a buffer of 324.
template <std::size_t N> std::span<const std::uint8_t, N> fixo(const Bytes &b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

TEST(Mensagens, RegistroDoAparelhoTem312BytesEInterfacesDe4) {
  DescricaoDispositivo d;
  d.path = "/tavrel/1-1";
  d.busid = "1-1";
  d.busnum = 1;
  d.devnum = 1;
  d.speed = 3;
  d.idVendor = 0x1209;
  d.idProduct = 0x7A02;
  d.bcdDevice = 0x0100;
  d.bDeviceClass = 0xFF;
  d.bConfigurationValue = 1;
  d.bNumConfigurations = 1;
  d.bNumInterfaces = 3;
  d.interfaces = {{2, 2, 1}, {0x0A, 0, 0}, {3, 1, 1}};
  Bytes b = d.serializar(false);
  ASSERT_EQ(b.size(), 312u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 11), "/tavrel/1-1");
  EXPECT_EQ(b[11], 0);
  EXPECT_EQ(std::string(b.begin() + 256, b.begin() + 259), "1-1");
  // The numbers start after the path (256) and the bus id (32). Three 32-bit fields, three 16-bit
  // fields and six single bytes take 12 + 6 + 6 = 24 bytes and end the record at 312.
  EXPECT_EQ(Bytes(b.begin() + 288, b.begin() + 312),
            (Bytes{0,    0,    0,    1,    0,    0,    0,    1, 0, 0, 0, 3,
                   0x12, 0x09, 0x7A, 0x02, 0x01, 0x00, 0xFF, 0, 0, 1, 1, 3}));
  Bytes c = d.serializar(true);
  ASSERT_EQ(c.size(), 312u + 12);
  EXPECT_EQ(Bytes(c.begin() + 312, c.end()), (Bytes{2, 2, 1, 0, 0x0A, 0, 0, 0, 3, 1, 1, 0}));

  // De volta: o registro sem as interfaces, e cada interface do seu registro de 4 bytes.
  DescricaoDispositivo lido = lerRegistroAparelho(fixo<312>(c));
  for (std::size_t i = 0; i < 3; ++i)
    lido.interfaces.push_back(
        lerRegistroInterface(std::span<const std::uint8_t, 4>(c.data() + 312 + 4 * i, 4)));
  EXPECT_EQ(lido, d);

  // Textos longos são cortados no tamanho do campo.
  d.path = std::string(300, 'p');
  d.busid = std::string(40, 'b');
  Bytes l = d.serializar(false);
  ASSERT_EQ(l.size(), 312u);
  // A text that fills its field has no terminating zero: byte 255 is still path and byte 256
  // already belongs to the bus id. The reader must therefore stop at the width, giving back 256
  // and 32 characters.
  EXPECT_EQ(l[255], 'p');
  EXPECT_EQ(l[256], 'b');
  EXPECT_EQ(l[287], 'b');
  EXPECT_EQ(l[288], 0);
  lido = lerRegistroAparelho(fixo<312>(l));
  EXPECT_EQ(lido.path, std::string(256, 'p'));
  EXPECT_EQ(lido.busid, std::string(32, 'b'));
}

// Cada cabeçalho URB: escrito dá a imagem conhecida, e a imagem lida dá o cabeçalho de volta.
// Campos que não são do comando ficam fora do fio.
TEST(Mensagens, CabecalhoURBIdaEVolta) {
  const std::array<std::uint8_t, 8> setup = {0x80, 6, 0, 1, 0, 0, 0x12, 0};
  // lido is filled in only where reading back gives something other than escrito, as in the last
  // case, where fields foreign to CMD_UNLINK are lost. Left at its default, its Tipo is 0 and
  // escrito is compared instead. Negative statuses appear in two's complement: -104 is ffffff98
  // and -32 is ffffffe0.
  struct {
    const char *nome;
    CabecalhoURB escrito;
    const char *imagem;
    CabecalhoURB lido;
  } casos[] = {
      {"CMD_SUBMIT",
       {.Tipo = CmdSubmit,
        .Seq = 0x01020304,
        .DevID = 0x00010001,
        .Direcao = 1,
        .Endpoint = 5,
        .Flags = 0x200,
        .Tamanho = 4096,
        .FrameIni = 7,
        .Pacotes = PacotesNenhum,
        .Intervalo = 4,
        .Setup = setup},
       "00000001 01020304 00010001 00000001 00000005"
       " 00000200 00001000 00000007 ffffffff 00000004 8006000100001200"},
      {"CMD_UNLINK",
       {.Tipo = CmdUnlink, .Seq = 9, .DevID = 0x00010001, .SeqAlvo = 5},
       "00000002 00000009 00010001 00000000 00000000 00000005"
       " 000000000000000000000000000000000000000000000000"},
      {"RET_SUBMIT",
       {.Tipo = RetSubmit,
        .Seq = 0x01020304,
        .FrameIni = 3,
        .Pacotes = PacotesNenhum,
        .Status = StatusECONNRESET,
        .Real = 13,
        .Erros = 2},
       "00000003 01020304 00000000 00000000 00000000"
       " ffffff98 0000000d 00000003 ffffffff 00000002 0000000000000000"},
      {"RET_UNLINK",
       {.Tipo = RetUnlink, .Seq = 7, .Status = StatusEPIPE},
       "00000004 00000007 00000000 00000000 00000000 ffffffe0"
       " 000000000000000000000000000000000000000000000000"},
      {"desconhecido",
       {.Tipo = 7, .Seq = 1, .DevID = 2, .Direcao = 3, .Endpoint = 4},
       "00000007 00000001 00000002 00000003 00000004"
       " 00000000000000000000000000000000000000000000000000000000"},
      {"campos de outro comando",
       {.Tipo = CmdUnlink, .Seq = 9, .Flags = 0x200, .Tamanho = 64, .SeqAlvo = 5, .Status = -1},
       "00000002 00000009 00000000 00000000 00000000 00000005"
       " 000000000000000000000000000000000000000000000000",
       {.Tipo = CmdUnlink, .Seq = 9, .SeqAlvo = 5}},
  };
  for (auto &c : casos) {
    const CabecalhoURB &esperado = c.lido.Tipo ? c.lido : c.escrito;
    Bytes imagem = deHex(c.imagem);
    ASSERT_EQ(imagem.size(), TamanhoCabecalhoURB) << c.nome;
    // Filled with 0xAA so that a byte escrever fails to write, including one meant to be zero,
    // shows up as a difference.
    Bytes b(TamanhoCabecalhoURB, 0xAA);
    escrever(c.escrito, std::span<std::uint8_t, TamanhoCabecalhoURB>(b));
    EXPECT_EQ(b, imagem) << c.nome;
    EXPECT_EQ(lerCabecalhoURB(fixo<TamanhoCabecalhoURB>(imagem)), esperado) << c.nome;
  }
}

// Cabeçalho de operação, bus id e descritores isócronos, e uma mensagem inteira com dados e
// descritores numa escrita.
TEST(Mensagens, OperacaoBusIDEIsocronosIdaEVolta) {
  Bytes op(TamanhoOp);
  CabecalhoOp pedido{.Codigo = OpReqImport, .Status = 1};
  escrever(pedido, std::span<std::uint8_t, TamanhoOp>(op));
  // Version 0x0111, operation code 0x8003 and a 32-bit status, 8 bytes in all.
  EXPECT_EQ(op, deHex("0111 8003 00000001"));
  EXPECT_EQ(lerCabecalhoOp(fixo<TamanhoOp>(op)), pedido);

  // Covers an ordinary id, one that fills the 32-byte field, one of 40 that is cut to 32, and an
  // empty one.
  struct {
    std::string escrito;
    std::string lido;
  } ids[] = {{"1-1", "1-1"},
             {std::string(32, '9'), std::string(32, '9')},
             {std::string(40, '7'), std::string(32, '7')},
             {"", ""}};
  for (auto &c : ids) {
    auto b = escreverBusID(c.escrito);
    EXPECT_EQ(lerBusID(b), c.lido) << c.escrito;
  }
  auto b = escreverBusID("1-1");
  EXPECT_EQ(Bytes(b.begin(), b.end()), deHex("312d31") + Bytes(29, 0));

  DescritorIso iso{.Deslocamento = 0x100, .Tamanho = 0x200, .Real = 0x1FF, .Status = StatusEPROTO};
  Bytes img = deHex("00000100 00000200 000001ff ffffffb9");
  Bytes d(TamanhoDescritorIso);
  escrever(iso, std::span<std::uint8_t, TamanhoDescritorIso>(d));
  EXPECT_EQ(d, img);
  EXPECT_EQ(lerDescritorIso(fixo<TamanhoDescritorIso>(img)), iso);

  // The 0xEE already in the vector must survive: anexar adds to the end and does not replace the
  // contents. The expected order is header, data, descriptors, the second descriptor being 16
  // zeros.
  Bytes m = {0xEE};
  CabecalhoURB cab{.Tipo = CmdSubmit, .Seq = 1, .Tamanho = 2, .Pacotes = 2};
  std::vector<DescritorIso> dois = {iso, {}};
  anexar(m, cab, Bytes{5, 6}, dois);
  Bytes cabImg(TamanhoCabecalhoURB);
  escrever(cab, std::span<std::uint8_t, TamanhoCabecalhoURB>(cabImg));
  EXPECT_EQ(m, (Bytes{0xEE} + cabImg + Bytes{5, 6} + img + Bytes(16, 0)));
}

TEST(Mensagens, RespostasEStatus) {
  Bytes dados = {1, 2, 3};
  Bytes s = respostaSubmit(0x01020304, -104, dados, PacotesNenhum);
  // A 48-byte header plus 3 bytes of data.
  ASSERT_EQ(s.size(), 51u);
  Bytes esperado(48);
  esperado[3] = 3;
  esperado[4] = 1, esperado[5] = 2, esperado[6] = 3, esperado[7] = 4;
  // Bytes 20 to 23 hold the status, -104 as FF FF FF 98. The actual length, 3, ends at byte 27,
  // and bytes 32 to 35 hold the packet count -1, the value for a transfer that is not isochronous.
  esperado[20] = 0xFF, esperado[21] = 0xFF, esperado[22] = 0xFF, esperado[23] = 0x98;
  esperado[27] = 3;
  esperado[32] = esperado[33] = esperado[34] = esperado[35] = 0xFF;
  EXPECT_EQ(s, esperado + dados);

  Bytes u = respostaUnlink(9, -104);
  EXPECT_EQ(u, deHex("00000004 00000009 00000000 00000000 00000000 ffffff98") + Bytes(24, 0));

  // Pairs a USBD status with the negative Linux errno sent on the wire. Codes without a match of
  // their own, such as 1, become -71 (EPROTO), so an unknown status is still reported as a
  // failure.
  struct {
    std::uint32_t usbd;
    std::int32_t fio;
  } tabela[] = {{0, 0},
                {0xC0000004, -32},
                {0xC0000030, -32},
                {0xC0000012, -104},
                {0xC0010000, -104},
                {0xC0007000, -108},
                {0xC0000005, -71},
                {1, -71}};
  for (auto [usbd, fio] : tabela)
    EXPECT_EQ(statusLinux(usbd), fio) << std::hex << usbd;

  EXPECT_EQ(recortar(dados, 2).size(), 2u);
  EXPECT_EQ(recortar(dados, 9).size(), 3u);
  // A negative length must give an empty view; turned straight into an unsigned size it would be
  // huge. A length above the data, such as 9 for 3 bytes, stops at what is there.
  EXPECT_EQ(recortar(dados, -1).size(), 0u);
}

// Analisa os bytes dados em pedaços do tamanho pedido (0: de uma vez) e depois o fim do fluxo.
std::vector<Resultado<Comando>> lerTodos(const Bytes &entrada, std::size_t pedaco = 0) {
  // One parser is kept across the pieces, because a command cut by a piece boundary has to wait
  // inside it for the rest.
  Analisador a;
  std::vector<Resultado<Comando>> v;
  auto guardar = [&](Comando &c) {
    v.push_back(std::move(c));
    return Erro{};
  };
  // An empty input leaves pedaco at 0, but then the loop below never runs and only the end of the
  // stream is tested.
  if (pedaco == 0)
    pedaco = entrada.size();
  for (std::size_t i = 0; i < entrada.size(); i += pedaco) {
    if (Erro e = a.consumir(std::span(entrada).subspan(i, std::min(pedaco, entrada.size() - i)),
                            guardar)) {
      // The last element is an error in either case: the one that stopped consumir, or what fim
      // reports once the input is used up.
      v.push_back(e);
      return v;
    }
  }
  v.push_back(a.fim());
  return v;
}

TEST(Mensagens, AnalisadorConsomeExatamenteACarga) {
  // An IN announces 4096 bytes but carries none, since the data comes back in the reply. Taking
  // them as payload would swallow the commands that follow.
  Submit in{.seq = 1, .direcao = 1, .ep = 0x81, .tamanho = 4096};
  Submit outVazio{.seq = 2, .direcao = 0, .ep = 1, .tamanho = 0, .pacotes = -1};
  Submit iso{.seq = 3, .direcao = 0, .ep = 3, .tamanho = 4, .pacotes = 3};
  // Four bytes of data, then three isochronous descriptors of 16 bytes, 48 in total. The
  // descriptors must be consumed but kept out of Dados; leaving one byte behind would misalign the
  // unlink after them.
  iso.dados = Bytes{9, 8, 7, 6} + Bytes(48, 0xEE);
  Bytes entrada = in.bytes() + outVazio.bytes() + iso.bytes() + unlink(4, 1);
  // Em pedaços de qualquer tamanho o resultado é o mesmo: cada comando espera o que falta.
  for (std::size_t pedaco : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(49)}) {
    auto v = lerTodos(entrada, pedaco);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0]->Seq, 1u);
    EXPECT_EQ(v[0]->Tamanho, 4096);
    EXPECT_TRUE(v[0]->Dados.empty());
    EXPECT_EQ(v[0]->Flags, 0x200u);
    EXPECT_EQ(v[0]->FrameIni, 7);
    EXPECT_EQ(v[0]->Intervalo, 4);
    EXPECT_EQ(v[1]->Seq, 2u);
    EXPECT_EQ(v[1]->Pacotes, -1);
    EXPECT_EQ(v[2]->Seq, 3u);
    EXPECT_EQ(v[2]->Dados, (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(v[3]->Tipo, CmdUnlink);
    EXPECT_EQ(v[3]->SeqAlvo, 1u);
    EXPECT_TRUE(v[4].erro().e(TipoErro::Fim));
  }
}

TEST(Mensagens, FimDoFluxoLimpoOuInesperado) {
  Submit out{.seq = 1, .direcao = 0, .ep = 1, .tamanho = 10};
  Bytes cab = out.bytes();
  Submit iso{.seq = 2, .direcao = 1, .ep = 3, .tamanho = 0, .pacotes = 2};
  // limpo means the stream is expected to end with Fim and not with "unexpected EOF". A cut
  // between the header and its data counts as Fim, while a cut inside either of them does not. The
  // descriptors differ: 20 of their 32 bytes still give Fim.
  struct {
    const char *nome;
    Bytes entrada;
    bool limpo;
  } casos[] = {
      {"vazio", {}, true},
      {"meio do cabecalho", Bytes(cab.begin(), cab.begin() + 20), false},
      {"antes dos dados OUT", cab, true},
      {"meio dos dados OUT", cab + Bytes(5, 1), false},
      {"meio dos descritores isocronos", iso.bytes() + Bytes(20, 0), true},
  };
  for (auto &c : casos) {
    auto v = lerTodos(c.entrada);
    ASSERT_FALSE(v.back()) << c.nome;
    if (c.limpo) {
      EXPECT_TRUE(v.back().erro().e(TipoErro::Fim)) << c.nome;
    } else {
      EXPECT_EQ(v.back().erro().texto(), "unexpected EOF") << c.nome;
    }
  }
}

TEST(Mensagens, TamanhoAcimaDe16MiBRecusado) {
  // The first value is one byte above the limit, and the other two have the top bit set, so they
  // are negative as signed 32-bit numbers. The single element in v shows that no command is
  // delivered and the 64 bytes after the header are not parsed as commands.
  for (std::uint32_t t : {0x01000001u, 0xFFFFFFFFu, 0x80000000u}) {
    Submit s{.seq = 1, .direcao = 0, .ep = 1, .tamanho = t};
    auto v = lerTodos(s.bytes() + Bytes(64, 0));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].erro().texto(), "unexpected EOF") << t;
  }
  // Exactly 16 MiB is still accepted, and its contents must arrive unchanged.
  Submit s{.seq = 1, .direcao = 0, .ep = 1, .tamanho = 0x01000000};
  Bytes dados(0x01000000);
  for (std::size_t i = 0; i < dados.size(); ++i)
    dados[i] = std::uint8_t(i * 7);
  s.dados = dados;
  auto v = lerTodos(s.bytes());
  ASSERT_TRUE(v[0]);
  EXPECT_EQ(v[0]->Dados, dados);
}

} // namespace
} // namespace tavrel::usbip
