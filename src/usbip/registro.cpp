/*
 * Keeps a bounded, in-memory log of transfers and renders it as text on request, with the
 * formatting helpers that needs. Timestamped lines, totals and error counts build up as transfers
 * finish, while incoming data is matched against one known firmware reply; Texto joins the lines
 * and counts into a report. One non-recursive mutex guards what changes after construction, so a
 * method must release it before calling another that locks.
 */
#include "usbip/registro.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tavrel::usbip {

// The null test covers an unset variable, for which getenv returns null.
bool depurarDeValor(const char *valor) { return valor && std::strcmp(valor, "1") == 0; }

bool depurar() {
  static const bool ligado = depurarDeValor(std::getenv("TAVREL_DEPURAR"));
  return ligado;
}

namespace {
// v em unidades de 10^-casas, com a fração sem zeros à direita.
std::string comFracao(std::uint64_t v, int casas) {
  std::uint64_t escala = 1;
  for (int i = 0; i < casas; ++i)
    escala *= 10;
  std::string s = std::to_string(v / escala);
  std::uint64_t frac = v % escala;
  if (frac == 0)
    return s;
  // Padding to casas digits keeps the place value: 1050 with casas 3 leaves 50, padded to "050"
  // and trimmed to "05", giving "1.05" and not "1.5".
  std::string f = fmt::format("{:0{}}", frac, casas);
  while (!f.empty() && f.back() == '0')
    f.pop_back();
  return s + "." + f;
}
} // namespace

std::string duracaoCompacta(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0)
    return "0s";
  std::string sinal = ns < 0 ? "-" : "";
  // Unsigned subtraction yields the magnitude even for the lowest int64 value, whose signed
  // negation would overflow.
  std::uint64_t u = ns < 0 ? std::uint64_t(0) - std::uint64_t(ns) : std::uint64_t(ns);
  if (u < 1000)
    return sinal + std::to_string(u) + "ns";
  if (u < 1000000)
    return sinal + comFracao(u, 3) + "µs";
  if (u < 1000000000)
    return sinal + comFracao(u, 6) + "ms";
  std::uint64_t seg = u / 1000000000;
  std::uint64_t resto = u % 1000000000;
  std::uint64_t h = seg / 3600, m = seg / 60 % 60, s = seg % 60;
  std::string out = sinal;
  if (h > 0)
    out += std::to_string(h) + "h";
  if (h > 0 || m > 0)
    out += std::to_string(m) + "m";
  // Seconds and remainder are rejoined in nanoseconds to share one fraction: 62.5 s has m=1 and
  // s=2, so 2500000000 prints as "2.5" and the result is "1m2.5s".
  out += comFracao(s * 1000000000 + resto, 9) + "s";
  return out;
}

std::string citar(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // Non-ASCII text is escaped byte by byte, so a UTF-8 "é" becomes \xc3\xa9.
      if (c < 0x20 || c >= 0x7f)
        out += fmt::format("\\x{:02x}", c);
      else
        out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string identificarFirmware(std::uint16_t vid, std::span<const std::uint8_t> d) {
  // The exact length must be checked first: the indexes below reach 21.
  if (vid != 0x20A2 || d.size() != 22)
    return {};
  if (d[0] != 0x00 || d[1] != 0x12 || d[20] != 0x02 || d[21] != 0x03)
    return {};
  return fmt::format("Scanmatik {:02X} {:02X}", d[16], d[17]);
}

Registro::Registro(Relogio::time_point inicio) : inicio_(inicio) {}

std::shared_ptr<Registro> NovoRegistro() { return std::make_shared<Registro>(); }

void Registro::anotar(std::string_view linha) {
  double seg = std::chrono::duration<double>(Relogio::now() - inicio_).count();
  std::lock_guard trava(mu_);
  // Once full, the earliest lines stay and later ones are only counted, for Texto to report.
  if (linhas_.size() >= max_) {
    ++cortado_;
    return;
  }
  linhas_.push_back(fmt::format("{:9.3f} {}", seg, linha));
}

void Registro::transferencia(std::uint8_t endpoint, std::uint32_t status) {
  std::lock_guard trava(mu_);
  ++total_;
  if (status != 0)
    ++erros_[fmt::format("ep={:02x} st={:08x}", endpoint, status)];
}

void Registro::firmware(std::uint16_t vid, std::span<const std::uint8_t> dados) {
  {
    std::lock_guard trava(mu_);
    if (!aoIdentificar_)
      return;
  }
  std::string s = identificarFirmware(vid, dados);
  if (s.empty())
    return;
  std::function<void(const std::string &)> f;
  {
    // Matching ran unlocked, so another thread may have got here first; testing and setting the
    // flag under one lock lets a single caller through.
    std::lock_guard trava(mu_);
    if (identificado_)
      return;
    identificado_ = true;
    f = aoIdentificar_;
  }
  // Must stay outside the lock, since anotar takes mu_ itself.
  anotar("FIRMWARE " + s);
  if (f)
    f(s);
}

bool Registro::Vazio() const {
  std::lock_guard trava(mu_);
  return linhas_.empty();
}

std::string Registro::Texto() const {
  std::lock_guard trava(mu_);
  auto dur = std::chrono::round<std::chrono::seconds>(Relogio::now() - inicio_);
  std::string t = fmt::format("transferencias: {} (duracao {})\n", total_, duracaoCompacta(dur));
  for (const auto &[chave, n] : erros_)
    t += fmt::format("erros {}: {}\n", chave, n);
  if (cortado_ > 0)
    t += fmt::format("(registro detalhado limitado as primeiras {} linhas; {} omitidas)\n", max_,
                     cortado_);
  t += "\n";
  for (const auto &l : linhas_) {
    t += l;
    t += "\n";
  }
  return t;
}

void Registro::DefinirAoIdentificar(std::function<void(const std::string &)> f) {
  std::lock_guard trava(mu_);
  aoIdentificar_ = std::move(f);
}

} // namespace tavrel::usbip
