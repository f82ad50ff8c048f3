// Apoio dos testes da página: o Chromium do Debian, os três arquivos de frontend/ servidos
// numa origem falsa e um substituto do programa com os mesmos globais que a ponte injeta
// (window.App com as 23 operações, window.runtime com on, abrirURL e copiar).
import { after, before } from "node:test";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const aqui = path.dirname(fileURLToPath(import.meta.url));
const raiz = path.resolve(aqui, "../..");
const frontend = process.env.TAVREL_FRONTEND || path.join(raiz, "frontend");
export const pastaCapturas = process.env.TAVREL_CAPTURAS || path.join(raiz, "build/default/capturas");

export const ORIGEM = "http://tavrel.teste";
export const TECNICO = { width: 560, height: 780 };
export const CLIENTE = { width: 480, height: 620 };

const TIPOS = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

let navegador;

// Um navegador por arquivo de teste; o launch do playwright já dá a cada um um perfil novo
// numa pasta temporária (ele recusa --user-data-dir).
export function usarNavegador() {
  before(async () => {
    navegador = await chromium.launch({
      executablePath: process.env.TAVREL_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  });
  after(async () => {
    await navegador?.close();
  });
}

// Um Estado do agente com todos os campos vazios, como o App devolve sem agente.
export function estadoVazio() {
  return {
    conectado: false,
    erro: "",
    precisa_credencial: false,
    conta: null,
    aviso: "",
    aviso_num: 0,
    meu_id: "",
    meu_nome: "",
    papel: "",
    servidor: "",
    nos: [],
    latencias: null,
    saldo: null,
    ajuste_relogio_ms: 0,
    bloqueado: false,
  };
}

// Técnico conectado, com conta; `mais` sobrepõe campos.
export function estadoTecnico(mais = {}) {
  return {
    ...estadoVazio(),
    conectado: true,
    meu_id: "tec-1",
    meu_nome: "NOTE-TECNICO",
    papel: "tecnico",
    servidor: "wss://127.0.0.1:8443/ws",
    conta: { email: "tecnico@exemplo.com.br", codigo_cliente: "K7QP-3M9X" },
    nos: [{ id: "tec-1", nome: "NOTE-TECNICO", papel: "tecnico", modo: "", online: true, ultimo_contato: "0001-01-01T00:00:00Z", dispositivos: [] }],
    ...mais,
  };
}

export function estadoCliente(mais = {}) {
  return {
    ...estadoVazio(),
    conectado: true,
    meu_id: "cli-1",
    meu_nome: "PC-LOJA",
    papel: "cliente",
    servidor: "wss://127.0.0.1:8443/ws",
    ...mais,
  };
}

export function dispositivo(mais = {}) {
  return {
    id: "USB\\VID_1209&PID_7A01\\TAVSIM0001",
    nome: "Serial CDC",
    descricao: "Porta serial USB",
    classe: "Ports",
    vid: "1209",
    pid: "7A01",
    driver: "usbser",
    bloqueado: false,
    ...mais,
  };
}

// O substituto do programa, rodado na página antes dos scripts dela. Responde cada operação
// pelo roteiro `respostas` (valor, ou {segurar: true} para responder só quando o teste soltar)
// e registra cada chamada. Os globais só aparecem um pouco depois da carga, como na ponte.
function substituto(config) {
  const OPERACOES = [
    "Papel", "EscolherPapel", "Estado", "Atualizacao", "AtualizarAgora", "EstadoDriver", "InstalarDriver",
    "ReiniciarPC", "ServidorAtual", "ServidorEmbutido", "Entrar", "Sair", "NomeDoPC", "RenomearPC",
    "DefinirCodigo", "EncerrarAtendimento", "NovoCodigo", "EncerrarCliente", "Conectar", "Continuar",
    "Desconectar", "Bloquear", "Esquecer",
  ];
  const f = {
    chamadas: [],
    respostas: config.respostas,
    ouvintes: {},
    urls: [],
    copias: [],
    falharCopia: !!config.falharCopia,
    presos: {},
    emitir(evento, dados) {
      for (const fn of f.ouvintes[evento] || []) fn(JSON.parse(JSON.stringify(dados)));
    },
    soltar(op, valor) {
      const fila = f.presos[op] || [];
      const p = fila.shift();
      if (p) p(valor);
      return !!p;
    },
  };
  window.__falso = f;
  const app = {};
  for (const op of OPERACOES) {
    app[op] = (...args) => {
      f.chamadas.push({ op, args: JSON.parse(JSON.stringify(args)) });
      let r = f.respostas[op];
      if (r && typeof r === "object" && r.fila) r = r.fila.length > 1 ? r.fila.shift() : r.fila[0];
      if (r && typeof r === "object" && r.segurar) return new Promise((ok) => (f.presos[op] = f.presos[op] || []).push(ok));
      if (r && typeof r === "object" && "lancar" in r) return Promise.reject(new Error(r.lancar));
      return Promise.resolve(r === undefined ? null : JSON.parse(JSON.stringify(r)));
    };
  }
  const runtime = {
    on(evento, fn) {
      (f.ouvintes[evento] = f.ouvintes[evento] || []).push(fn);
    },
    abrirURL(url) {
      f.urls.push(url);
    },
    copiar(texto) {
      f.copias.push(texto);
      return f.falharCopia ? Promise.reject(new Error("sem area de transferencia")) : Promise.resolve();
    },
  };
  const instalar = () =>
    setTimeout(() => {
      window.App = app;
      window.runtime = runtime;
    }, 50);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", instalar);
  else instalar();
}

// Abre a página com o substituto. `estado` é o que Estado() devolve no início; `papel` o de
// Papel(); `respostas` sobrepõe as respostas padrão; `relogio` (ms) instala o relógio falso
// parado nesse instante.
export async function abrir({ papel = "", estado, respostas = {}, tamanho = TECNICO, relogio, falharCopia, site } = {}) {
  const contexto = await navegador.newContext({ viewport: tamanho, locale: "pt-BR", timezoneId: "America/Sao_Paulo" });
  await contexto.route(`${ORIGEM}/**`, (rota) => {
    const nome = new URL(rota.request().url()).pathname.replace(/^\/$/, "/index.html").slice(1);
    if (!["index.html", "app.js", "style.css"].includes(nome)) return rota.fulfill({ status: 404, body: "" });
    return rota.fulfill({ status: 200, contentType: TIPOS[path.extname(nome)], body: readFileSync(path.join(frontend, nome)) });
  });
  const pagina = await contexto.newPage();
  const erros = [];
  pagina.on("pageerror", (e) => erros.push(e));
  pagina.erros = erros;
  if (relogio !== undefined) await pagina.clock.install({ time: relogio });
  const padrao = {
    Papel: papel,
    Estado: estado ?? estadoVazio(),
    Atualizacao: { fase: "", versao: "", progresso: 0, erro: "", atual: "0.1.0" },
    EstadoDriver: { driver: papel === "tecnico" ? "usbip-win2" : "UsbDk", instalado: true, ativo: true, pronto: true, reiniciar: false },
    ServidorAtual: "",
    ServidorEmbutido: false,
    NomeDoPC: "PC-LOJA",
    EscolherPapel: "",
    Entrar: "",
    RenomearPC: "",
    DefinirCodigo: "",
    NovoCodigo: "",
    EncerrarCliente: "",
    Conectar: "",
    Continuar: "",
    Desconectar: "",
    Bloquear: "",
    Esquecer: "",
    AtualizarAgora: "",
    InstalarDriver: "",
    ReiniciarPC: "",
  };
  await pagina.addInitScript(substituto, { respostas: { ...padrao, ...respostas }, falharCopia });
  if (site) await pagina.addInitScript((s) => (window.TAVREL_SITE = s), site);
  await pagina.goto(`${ORIGEM}/index.html`);
  // Pronta quando a página já pediu o estado (os globais apareceram e ela começou).
  await pagina.waitForFunction(() => window.__falso && window.__falso.chamadas.some((c) => c.op === "Estado"));
  if (relogio !== undefined) {
    // Daqui em diante o tempo só anda quando o teste manda.
    // (o relógio falso ainda anda até aqui: tenta de novo se o instante escolhido já passou)
    for (let margem = 500; ; margem *= 2) {
      const agora = await pagina.evaluate(() => Date.now());
      try {
        await pagina.clock.pauseAt(agora + margem);
        break;
      } catch (e) {
        if (margem > 60000) throw e;
      }
    }
  }
  return pagina;
}

// Empurra um evento como a ponte ("estado" ou "atualizacao").
export async function emitir(pagina, evento, dados) {
  await pagina.evaluate(([e, d]) => window.__falso.emitir(e, d), [evento, dados]);
}

export async function chamadas(pagina, op) {
  const todas = await pagina.evaluate(() => window.__falso.chamadas);
  return op ? todas.filter((c) => c.op === op).map((c) => c.args) : todas;
}

export async function soltar(pagina, op, valor) {
  return pagina.evaluate(([o, v]) => window.__falso.soltar(o, v), [op, valor]);
}

export async function falso(pagina, campo) {
  return pagina.evaluate((c) => window.__falso[c], campo);
}

export async function trocarResposta(pagina, op, valor) {
  await pagina.evaluate(([o, v]) => (window.__falso.respostas[o] = v), [op, valor]);
}

// Texto visível de um seletor, sem espaços extras.
export async function texto(pagina, seletor) {
  return (await pagina.locator(seletor).first().innerText()).replace(/\s+/g, " ").trim();
}

export async function capturar(pagina, nome) {
  mkdirSync(pastaCapturas, { recursive: true });
  await pagina.screenshot({ path: path.join(pastaCapturas, nome + ".png") });
}

export async function fechar(pagina) {
  await pagina.context().close();
}
