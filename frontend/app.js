"use strict";

// Endereço do site do produto (contas, senhas, planos e compras ficam lá). Uma página pode
// trocar definindo TAVREL_SITE antes deste script (testes, outro ambiente).
const SITE_PADRAO = "tavrel.com.br";
const PAGINA_COMPRAR = "/conexoes";

// ---------------------------------------------------------------------------------------
// Estado da página

let modo = "";
let estado = null;
let ocultarOffline = false;
let fechados = new Set();
let driver = null;
let driverDepois = false;
let telaAtual = "";
let versaoForm = 0;
let ultimoAvisoNum = null;
let erroFormulario = null;
let notaUsoFormulario = null;
let erroAtualizacaoMostrado = "";

// ---------------------------------------------------------------------------------------
// Ícones: desenhos fixos nossos, a única marcação que a página insere como texto.

const TRACO = 'fill="none" stroke="currentColor" stroke-linecap="round" stroke-linejoin="round"';

const TRIDENTE =
  '<path d="M12 4v14.5"/><path d="M9.6 6.2 12 2.6l2.4 3.6z" fill="currentColor"/>' +
  '<circle cx="12" cy="19.6" r="2" fill="currentColor"/><path d="M12 15.2 7 12.2V9.4"/>' +
  '<circle cx="7" cy="8" r="1.5" fill="currentColor"/><path d="M12 12.6l5-2.8V7.8"/>' +
  '<rect x="15.5" y="5" width="3" height="3" rx=".4" fill="currentColor"/>';

const ICONES = {
  usb: `<svg viewBox="0 0 24 24" width="24" height="24" ${TRACO} stroke-width="1.7">${TRIDENTE}</svg>`,
  bluetooth:
    `<svg viewBox="0 0 24 24" width="24" height="24" ${TRACO} stroke-width="1.8">` +
    '<path d="M6.5 7.5 17 16.5l-5 4.5V3l5 4.5L6.5 16.5"/></svg>',
  entrada:
    `<svg viewBox="0 0 24 24" width="24" height="24" ${TRACO} stroke-width="1.7">` +
    '<rect x="6" y="2.5" width="12" height="19" rx="6"/><path d="M12 2.5v6.5M6 10h12"/></svg>',
  camera:
    `<svg viewBox="0 0 24 24" width="24" height="24" ${TRACO} stroke-width="1.7">` +
    '<path d="M3 8.5A1.5 1.5 0 0 1 4.5 7h3l1.8-2.5h5.4L16.5 7h3A1.5 1.5 0 0 1 21 8.5v10A1.5 1.5 0 0 1 19.5 20h-15A1.5 1.5 0 0 1 3 18.5z"/>' +
    '<circle cx="12" cy="13.5" r="3.6"/></svg>',
  serial:
    `<svg viewBox="0 0 24 24" width="24" height="24" ${TRACO} stroke-width="1.7">` +
    '<path d="M2.5 8h19l-2.6 8.5H5.1z"/><circle cx="8" cy="12" r="1" fill="currentColor"/>' +
    '<circle cx="12" cy="12" r="1" fill="currentColor"/><circle cx="16" cy="12" r="1" fill="currentColor"/></svg>',
  pessoa:
    `<svg viewBox="0 0 24 24" width="18" height="18" ${TRACO} stroke-width="2">` +
    '<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4.4 3.6-7.5 8-7.5s8 3.1 8 7.5"/></svg>',
  engrenagem:
    `<svg viewBox="0 0 24 24" width="18" height="18" ${TRACO} stroke-width="2">` +
    '<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="6.6"/>' +
    '<path d="M12 2.2v3.2M12 18.6v3.2M2.2 12h3.2M18.6 12h3.2M5.1 5.1l2.2 2.2M16.7 16.7l2.2 2.2M5.1 18.9l2.2-2.2M16.7 7.3l2.2-2.2"/></svg>',
  logo:
    '<svg viewBox="0 0 56 56" width="56" height="56" role="img" aria-label="Tavrel">' +
    '<rect x="1.5" y="1.5" width="53" height="53" rx="13" fill="#151517" stroke="currentColor" stroke-width="2.5"/>' +
    `<g transform="translate(12 12) scale(1.333)" ${TRACO} stroke-width="1.7">${TRIDENTE}</g></svg>`,
};

// ---------------------------------------------------------------------------------------
// Funções comuns às telas

// Monta um elemento. Texto recebido vira sempre nó de texto: só "html" insere marcação, e
// só com os ícones acima.
function el(tag, atributos, ...filhos) {
  const e = document.createElement(tag);
  for (const [nome, valor] of Object.entries(atributos || {})) {
    if (valor === false || valor === null || valor === undefined) continue;
    if (nome === "class") e.className = valor;
    else if (nome === "html") e.innerHTML = valor;
    else if (nome.startsWith("on")) e.addEventListener(nome.slice(2).toLowerCase(), valor);
    else if (nome === "value") e.value = valor;
    else e.setAttribute(nome, valor === true ? "" : String(valor));
  }
  const por = (f) => {
    if (f === false || f === null || f === undefined) return;
    if (Array.isArray(f)) f.forEach(por);
    else if (f instanceof Node) e.appendChild(f);
    else e.appendChild(document.createTextNode(String(f)));
  };
  filhos.forEach(por);
  return e;
}

function marca() {
  return el("h1", {}, "Tav", el("span", { class: "marca" }, "rel"));
}

function logo() {
  return el("div", { class: "logo", html: ICONES.logo });
}

function plural(n, um, varios) {
  return n + " " + (n === 1 ? um : varios);
}

function frase(t) {
  t = String(t ?? "").trim();
  if (!t) return "";
  t = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(t) ? t : t + ".";
}

let temporizadorAviso = null;

function avisar(texto) {
  if (!texto) return;
  const aviso = document.getElementById("aviso");
  aviso.textContent = texto;
  aviso.hidden = false;
  // Um diálogo modal fica na camada de cima: o aviso vai para lá também (popover), senão
  // "Código … copiado" sairia atrás do fundo escurecido do diálogo.
  if (aviso.showPopover) {
    aviso.setAttribute("popover", "manual");
    if (aviso.matches(":popover-open")) aviso.hidePopover();
    aviso.showPopover();
  }
  clearTimeout(temporizadorAviso);
  const ms = Math.min(15000, Math.max(4000, 60 * [...String(texto)].length));
  temporizadorAviso = setTimeout(() => {
    if (aviso.showPopover && aviso.matches(":popover-open")) aviso.hidePopover();
    aviso.hidden = true;
  }, ms);
}

function textoDeErro(e) {
  return (e && e.message) || String(e);
}

// Chama uma operação do App; um erro lançado vira o texto da resposta (nenhuma operação
// deveria lançar, mas a ponte pode cair).
async function chamar(f) {
  try {
    return (await f()) ?? "";
  } catch (e) {
    return textoDeErro(e);
  }
}

// Pede um valor ao programa; se a chamada falhar, fica o padrão (um texto de erro não pode
// virar o nome do PC nem o endereço do servidor).
async function pedir(f, padrao) {
  try {
    const v = await f();
    return v ?? padrao;
  } catch (e) {
    return padrao;
  }
}

async function acao(promessa) {
  try {
    const r = await (typeof promessa === "function" ? promessa() : promessa);
    if (r) avisar(String(r));
    return r;
  } catch (e) {
    avisar(textoDeErro(e));
  }
}

async function ocupado(botao, fn) {
  const rotulo = [...botao.childNodes];
  const desabilitado = botao.disabled;
  botao.disabled = true;
  botao.textContent = "Aguarde…";
  try {
    return await fn();
  } finally {
    botao.replaceChildren(...rotulo);
    botao.disabled = desabilitado;
  }
}

function confirmar(titulo, texto, rotuloOk) {
  const d = document.getElementById("dlg-confirmar");
  return new Promise((resolve) => {
    let resposta = false;
    const responder = (v) => {
      resposta = v;
      d.close();
    };
    d.replaceChildren(
      el("h2", {}, titulo),
      el("p", { class: "texto-confirmar" }, texto),
      el(
        "div",
        { class: "acoes" },
        el("span", { class: "espaco" }),
        el("button", { type: "button", onclick: () => responder(false) }, "Cancelar"),
        el("button", { type: "button", class: "primario", onclick: () => responder(true) }, rotuloOk),
      ),
    );
    // O evento de fechar chega depois; se outra pergunta já abriu, ele é dela.
    d.onclose = () => {
      if (!d.open) resolve(resposta);
    };
    if (d.open) d.close();
    d.showModal();
  });
}

function abrirDialogo(...partes) {
  const d = document.getElementById("dlg");
  d.replaceChildren(...partes.flat().filter(Boolean));
  if (!d.open) d.showModal();
}

function fecharDialogo() {
  const d = document.getElementById("dlg");
  if (d.open) d.close();
}

function site() {
  return typeof TAVREL_SITE === "string" && TAVREL_SITE ? TAVREL_SITE : SITE_PADRAO;
}

function abrirSite(caminho) {
  acao(() => window.runtime.abrirURL("https://" + site() + caminho));
}

function linkSite(rotulo, caminho, titulo) {
  return el("button", { type: "button", class: "link", title: titulo, onclick: () => abrirSite(caminho) }, rotulo);
}

function campo(rotulo, entrada) {
  return el("label", { class: "campo" }, el("span", { class: "rotulo" }, rotulo), entrada);
}

// ---------------------------------------------------------------------------------------
// Tempo: tudo pelo relógio do servidor, que o do PC pode estar errado.

// Instante RFC 3339 em ms; a fração vem com até nanossegundos, o Date lê até milésimos.
function instante(iso) {
  return Date.parse(String(iso).replace(/(\.\d{3})\d+/, "$1"));
}

function temInstante(iso) {
  return !!iso && !String(iso).startsWith("0001");
}

function segundosPorConexao() {
  const s = estado && estado.saldo && estado.saldo.segundos_por_conexao;
  return s ? s : 3600;
}

function tempoCurto() {
  return segundosPorConexao() < 3600;
}

function agoraServidor() {
  return Date.now() + ((estado && estado.ajuste_relogio_ms) || 0);
}

function horaLocal(iso) {
  const opcoes = { hour: "2-digit", minute: "2-digit" };
  if (tempoCurto()) opcoes.second = "2-digit";
  return new Date(instante(iso)).toLocaleTimeString("pt-BR", opcoes);
}

function textoFaltam(iso) {
  const s = Math.max(0, Math.ceil((instante(iso) - agoraServidor()) / 1000)) || 0;
  if (s === 0) return "acabando";
  if (s === 1) return "falta 1 s";
  if (s < 120) return "faltam " + s + " s";
  const min = Math.ceil(s / 60);
  if (min >= 60) {
    const resto = min % 60;
    return "faltam " + Math.floor(min / 60) + " h" + (resto ? " " + resto + " min" : "");
  }
  return "faltam " + min + " min";
}

function relogio(iso) {
  return el("span", { class: "relogio", "data-ate": iso }, textoFaltam(iso));
}

// Só troca o texto: redesenhar engoliria um clique no meio.
function tiqueRelogios() {
  for (const s of document.querySelectorAll(".relogio")) {
    const t = textoFaltam(s.dataset.ate);
    if (s.textContent !== t) s.textContent = t;
  }
}

function meusAparelhosEmUso() {
  const lista = [];
  if (!estado) return lista;
  for (const n of estado.nos || []) {
    if (n.id === estado.meu_id) continue;
    for (const d of n.dispositivos || []) if (d.em_uso_por && d.em_uso_por === estado.meu_id) lista.push(d);
  }
  return lista;
}

// ---------------------------------------------------------------------------------------
// Início, estado recebido e escolha da tela

function iniciar() {
  const esperar = () => {
    if (window.App && window.runtime) comecar();
    else setTimeout(esperar, 30);
  };
  esperar();
}

async function comecar() {
  await definirPapel(await pedir(() => App.Papel(), ""));
  runtime.on("atualizacao", mostrarAtualizacao);
  try {
    mostrarAtualizacao(await App.Atualizacao());
  } catch (e) {
    avisar(textoDeErro(e));
  }
  runtime.on("estado", receber);
  try {
    receber(await App.Estado());
  } catch (e) {
    avisar(textoDeErro(e));
  }
  setInterval(tiqueRelogios, 1000);
  // As cores do tempo pago mudam com o tempo, sem evento nenhum.
  setInterval(() => {
    if (telaAtual === "tecnico") desenhar();
  }, 20000);
}

async function definirPapel(papel) {
  modo = papel === "tecnico" || papel === "cliente" ? papel : "";
  driverDepois = false;
  driver = null;
  if (modo) {
    try {
      driver = await App.EstadoDriver();
    } catch (e) {
      driver = null;
    }
  }
  document.title = modo === "cliente" ? "Tavrel - Atendimento" : modo === "tecnico" ? "Tavrel - Técnico" : "Tavrel";
  forcarDesenho();
}

function receber(e) {
  if (!e) return;
  estado = e;
  if (ultimoAvisoNum !== null && e.aviso_num !== ultimoAvisoNum && e.aviso) avisar(e.aviso);
  ultimoAvisoNum = e.aviso_num;
  // A recusa do servidor vai para o formulário aberto, sem redesenhá-lo.
  if (erroFormulario && e.precisa_credencial && e.erro) erroFormulario.textContent = frase(e.erro);
  atualizarNotaUso();
  desenhar();
}

function qualTela() {
  if (!modo) return "escolha";
  if (driver && !driver.pronto && !driverDepois) return "driver";
  if (estado.precisa_credencial) return modo === "cliente" ? "codigo" : "login";
  if (modo === "cliente") return "cliente";
  return "tecnico";
}

const FORMULARIOS = new Set(["login", "codigo", "escolha", "driver"]);
const TELAS = {
  escolha: telaEscolha,
  driver: telaDriver,
  login: telaLogin,
  codigo: telaCodigo,
  cliente: telaCliente,
  tecnico: telaTecnico,
};

async function desenhar() {
  if (!estado) return;
  const tela = qualTela();
  // Um formulário nunca é redesenhado por mudança de estado: o que se digitou se perderia.
  if (FORMULARIOS.has(tela) && tela === telaAtual) return;
  telaAtual = tela;
  const minha = ++versaoForm;
  const rolagem = window.scrollY;
  let r;
  try {
    r = await TELAS[tela]();
  } catch (e) {
    // Sem a tela montada, o próximo estado tenta de novo.
    console.error(e);
    if (minha === versaoForm) telaAtual = "";
    return;
  }
  if (minha !== versaoForm) return;
  if (Array.isArray(r)) r = { partes: r };
  document.getElementById("app").replaceChildren(...r.partes.flat().filter(Boolean));
  erroFormulario = r.erro || null;
  notaUsoFormulario = r.nota || null;
  if (tela === "tecnico" || tela === "cliente") window.scrollTo(0, rolagem);
  if (r.foco) r.foco.focus();
}

function forcarDesenho() {
  telaAtual = "";
  desenhar();
}

// ---------------------------------------------------------------------------------------
// Escolha do papel, troca e driver

function telaEscolha() {
  const opcao = (papel, icone, titulo, texto) => {
    const b = el(
      "button",
      { type: "button", class: "opcao-papel", "data-papel": papel },
      el("span", { class: "icone-opcao", html: ICONES[icone] }),
      el("span", { class: "texto-opcao" }, el("strong", {}, titulo), el("span", {}, texto)),
    );
    b.addEventListener("click", async () => {
      b.disabled = true;
      const r = await chamar(() => App.EscolherPapel(papel));
      b.disabled = false;
      if (r) avisar(r);
      else await definirPapel(papel);
    });
    return b;
  };
  return [
    el(
      "div",
      { class: "centro" },
      el(
        "div",
        { class: "cartao-login escolha" },
        logo(),
        marca(),
        el("p", { class: "nota" }, "Como você vai usar este computador?"),
        opcao(
          "cliente",
          "usb",
          "Sou cliente",
          "Vou compartilhar a interface/aparelho USB deste PC com o técnico que está me atendendo.",
        ),
        opcao(
          "tecnico",
          "pessoa",
          "Sou técnico",
          "Vou me conectar às interfaces dos meus clientes (entro com e-mail e senha).",
        ),
        el("p", { class: "nota" }, "Dá para trocar depois nas configurações."),
      ),
    ),
  ];
}

async function trocarPapel() {
  const outro = modo === "tecnico" ? "cliente" : "tecnico";
  const ok = await confirmar(
    outro === "tecnico" ? "Usar como técnico?" : "Usar como cliente?",
    outro === "tecnico"
      ? "Este computador passa a funcionar como técnico (entra com e-mail e senha)."
      : "Este computador passa a funcionar como cliente (compartilha aparelhos com um técnico, usando um código de atendimento).",
    "Trocar",
  );
  if (!ok) return;
  const r = await chamar(() => App.EscolherPapel(outro));
  if (r) {
    avisar(r);
    return;
  }
  fecharDialogo();
  await definirPapel(outro);
}

function telaDriver() {
  const d = driver || {};
  const erro = el("p", { class: "erro-form", role: "alert" });
  const partes = [];
  if (d.reiniciar) {
    const botao = el("button", { type: "button", class: "primario largo" }, "Reiniciar agora");
    botao.addEventListener("click", async () => {
      erro.textContent = "";
      const r = await ocupado(botao, () => chamar(() => App.ReiniciarPC()));
      if (r) erro.textContent = r;
      else avisar("O computador vai reiniciar em 10 segundos");
    });
    partes.push(
      el("h2", {}, "Reinicie o computador"),
      el("p", { class: "texto" }, "O driver (" + (d.driver || "") + ") está instalado, mas o Windows só passa a usá-lo depois de reiniciar."),
      botao,
    );
  } else {
    const botao = el("button", { type: "button", class: "primario largo" }, "Instalar driver");
    partes.push(
      el("h2", {}, "Falta instalar um driver"),
      el(
        "p",
        { class: "texto" },
        modo === "cliente"
          ? "Para compartilhar a sua interface com o técnico, este computador precisa do driver USB (UsbDk, da Red Hat, assinado pela Microsoft)."
          : "Para receber as interfaces dos clientes, este computador precisa do driver de porta USB virtual (usbip-win2).",
      ),
    );
    if (d.aviso) {
      const caixa = el("input", { type: "checkbox" });
      botao.disabled = true;
      caixa.addEventListener("change", () => {
        botao.disabled = !caixa.checked;
      });
      partes.push(
        el("div", { class: "aviso-driver" }, "⚠ " + d.aviso),
        el("label", { class: "marcar" }, caixa, " Já atualizei / quero instalar mesmo assim"),
      );
    }
    botao.addEventListener("click", async () => {
      erro.textContent = "";
      const r = await ocupado(botao, async () => {
        const r = await chamar(() => App.InstalarDriver());
        try {
          driver = await App.EstadoDriver();
        } catch (e) {
          // fica o registro anterior
        }
        return r;
      });
      if (r) erro.textContent = r;
      else forcarDesenho();
    });
    partes.push(botao, el("p", { class: "nota" }, "O Windows vai pedir permissão de administrador. Depois pode ser preciso reiniciar."));
  }
  const depois = el("button", { type: "button", class: "link" }, "Depois");
  depois.addEventListener("click", () => {
    driverDepois = true;
    forcarDesenho();
  });
  return [
    el(
      "div",
      { class: "centro" },
      el(
        "div",
        { class: "cartao-login driver" },
        logo(),
        marca(),
        partes,
        erro,
        el(
          "div",
          { class: "links" },
          depois,
          linkSite("Ajuda", "/suporte"),
          el("button", { type: "button", class: "link", onclick: trocarPapel }, modo === "cliente" ? "Sou técnico" : "Sou cliente"),
        ),
      ),
    ),
  ];
}

// ---------------------------------------------------------------------------------------
// Login do técnico e barra de atualização

async function telaLogin() {
  const [servidor, embutido] = await Promise.all([
    pedir(() => App.ServidorAtual(), ""),
    pedir(() => App.ServidorEmbutido(), false),
  ]);
  const nota = el("p", { class: "nota-uso", hidden: true });
  preencherNotaUso(nota);
  const email = el("input", {
    type: "email",
    name: "email",
    autocomplete: "username",
    required: true,
    placeholder: "voce@empresa.com.br",
  });
  const senha = el("input", { type: "password", name: "senha", autocomplete: "current-password", required: true });
  let campoServidor = null;
  let secaoServidor = null;
  if (!embutido) {
    campoServidor = el("input", { type: "text", name: "servidor", value: servidor, placeholder: "ws://127.0.0.1:7300/ws", spellcheck: "false" });
    secaoServidor = el(
      "details",
      { class: "servidor", open: !servidor },
      el("summary", {}, "Servidor (teste)"),
      campo("Endereço do servidor", campoServidor),
    );
  }
  const erro = el(
    "p",
    { class: "erro-form", role: "alert" },
    estado.precisa_credencial && estado.erro ? frase(estado.erro) : "",
  );
  const entrar = el("button", { type: "submit", class: "primario largo" }, "Entrar");
  const form = el(
    "form",
    { class: "cartao-login", autocomplete: "on" },
    logo(),
    marca(),
    nota,
    campo("E-mail", email),
    campo("Senha", senha),
    secaoServidor,
    erro,
    entrar,
    el(
      "div",
      { class: "dicas-login" },
      el("p", {}, "Primeiro acesso? A senha é criada pelo link do e-mail da compra."),
      el("p", {}, "Não achou o e-mail ou esqueceu a senha? ", linkSite("Esqueci minha senha", "/recuperar-senha")),
      el(
        "p",
        {},
        "Ainda não tem conta? Ela é criada quando você compra um plano. ",
        linkSite("Ver planos", "/#planos"),
        " · ",
        linkSite("Criar conta", "/cadastro"),
      ),
    ),
    el(
      "div",
      { class: "links" },
      linkSite("Suporte", "/suporte"),
      el("button", { type: "button", class: "link", onclick: trocarPapel }, "Sou cliente (tenho um código de atendimento)"),
    ),
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    erro.textContent = "";
    const r = await ocupado(entrar, () =>
      chamar(() => App.Entrar(embutido ? "" : campoServidor.value, email.value, senha.value)),
    );
    if (r) erro.textContent = frase(r);
  });
  return { partes: [el("div", { class: "centro" }, form)], erro, nota, foco: email };
}

function atualizarNotaUso() {
  if (notaUsoFormulario) preencherNotaUso(notaUsoFormulario);
}

function preencherNotaUso(nota) {
  const ate = estado && estado.uso_ate;
  if (!temInstante(ate)) {
    nota.replaceChildren();
    nota.hidden = true;
    return;
  }
  const varios = meusAparelhosEmUso().length > 1;
  nota.replaceChildren(
    varios ? "Os aparelhos em uso continuam conectados" : "O aparelho em uso continua conectado",
    " até as " + horaLocal(ate) + " (fim do tempo pago, ",
    relogio(ate),
    varios ? ") e não renovam. " : ") e não renova. ",
    "Entre de novo para voltar a usar o programa.",
  );
  nota.hidden = false;
}

function mostrarAtualizacao(a) {
  a = a || {};
  const barra = document.getElementById("barra-atualizacao");
  const tela = document.getElementById("atualizando");
  if (a.fase === "baixando" || a.fase === "instalando") {
    const p = Math.round((Number(a.progresso) || 0) * 100);
    // A mesma barra de progresso a cada evento, para a largura deslizar.
    if (!tela.firstChild) {
      tela.append(
        logo(),
        el("h2", { class: "titulo-atualizacao" }),
        el("div", { class: "progresso" }, el("div", { class: "preenchido" })),
        el("p", { class: "linha-atualizacao" }),
      );
    }
    tela.querySelector(".titulo-atualizacao").textContent = "Atualizando para a versão " + (a.versao || "") + "…";
    tela.querySelector(".preenchido").style.width = p + "%";
    tela.querySelector(".linha-atualizacao").textContent =
      a.fase === "instalando" ? "Instalando. O programa vai reabrir sozinho." : "Baixando… " + p + "%";
    tela.hidden = false;
    barra.hidden = true;
    return;
  }
  tela.hidden = true;
  if (a.fase === "disponivel") {
    const botao = el("button", { type: "button", class: "primario" }, "Atualizar agora");
    botao.addEventListener("click", async () => {
      const r = await ocupado(botao, () => chamar(() => App.AtualizarAgora()));
      if (r) avisar(r);
    });
    barra.replaceChildren(el("span", {}, "Nova versão " + (a.versao || "") + " disponível."), botao);
    barra.hidden = false;
    return;
  }
  barra.hidden = true;
  barra.replaceChildren();
  if (a.fase === "erro" && a.erro && a.erro !== erroAtualizacaoMostrado) {
    erroAtualizacaoMostrado = a.erro;
    avisar(a.erro);
  }
}

// ---------------------------------------------------------------------------------------
// Tela do técnico

function telaTecnico() {
  const e = estado;
  const nos = e.nos || [];
  const total = nos.reduce((s, n) => s + (n.dispositivos || []).length, 0);
  const offline = (n) => !n.online && n.id !== e.meu_id;
  const visiveis = nos.filter((n) => !(ocultarOffline && offline(n)));
  const quantosOffline = nos.filter(offline).length;
  let rodapeEsquerda = el("span");
  if (quantosOffline > 0) {
    rodapeEsquerda = el(
      "button",
      {
        type: "button",
        class: "link",
        onclick: () => {
          ocultarOffline = !ocultarOffline;
          desenhar();
        },
      },
      ocultarOffline ? "Mostrar nós offline (" + quantosOffline + ")" : "Ocultar nós offline",
    );
  }
  const conta = e.conta;
  return [
    el(
      "header",
      { class: "faixa" },
      el(
        "div",
        { class: "titulo" },
        marca(),
        el(
          "div",
          { class: "resumo" },
          "Todos os dispositivos · " + plural(nos.length, "nó", "nós") + ", " + plural(total, "dispositivo", "dispositivos"),
        ),
      ),
      el("span", { class: "espaco" }),
      seloSaldo(),
      el("button", {
        type: "button",
        class: "icone",
        title: "Minha conta",
        "aria-label": "Minha conta",
        html: ICONES.pessoa,
        onclick: abrirConta,
      }),
    ),
    conta &&
      el(
        "div",
        { class: "faixa-codigo" },
        el("span", {}, "Código para clientes:"),
        el(
          "button",
          { type: "button", class: "codigo", title: "Clique para copiar", onclick: () => copiar(conta.codigo_cliente) },
          conta.codigo_cliente,
        ),
        el("span", { class: "espaco" }),
        el("span", { class: "email", title: "Conta atual" }, conta.email),
      ),
    barraConexao(),
    faixaSaldo(),
    el("main", {}, visiveis.length ? visiveis.map(no) : el("p", { class: "nota vazio" }, "Nenhum PC para mostrar.")),
    el("footer", { class: "rodape" }, rodapeEsquerda, el("span", {}, "Uso no Brasil · servidor em SP")),
  ];
}

function tentandoDeNovo() {
  return estado.bloqueado ? "O programa tenta de novo sozinho." : "Tentando de novo…";
}

function barraConexao() {
  const e = estado;
  if (e.conectado) {
    return el(
      "div",
      { class: "conexao" },
      el("span", { class: "ponto online" }),
      "Conectado ao servidor como “" + (e.meu_nome || "") + "”",
    );
  }
  return el(
    "div",
    { class: "conexao erro" },
    el("span", { class: "ponto" }),
    (e.erro ? frase(e.erro) : "Sem conexão com o servidor.") + " " + tentandoDeNovo(),
  );
}

function no(n) {
  const e = estado;
  const proprio = n.id === e.meu_id;
  const offline = !n.online && !proprio;
  const dispositivos = n.dispositivos || [];
  const classes = ["no", offline ? "offline" : "online-borda", fechados.has(n.id) && "fechado"];
  let ponto;
  if (proprio) ponto = el("span", { class: "ponto proprio", title: "este PC" });
  else if (n.online) ponto = el("span", { class: "ponto online", title: "online" });
  else ponto = el("span", { class: "ponto", title: "offline" });
  let etiqueta = null;
  if (proprio) etiqueta = el("span", { class: "tag" }, "este PC");
  else if (n.papel === "tecnico") etiqueta = el("span", { class: "tag", title: "Outro PC seu, logado nesta conta" }, "meu PC");
  else if (n.modo === "servico")
    etiqueta = el(
      "span",
      { class: "tag", title: "Agente instalado como serviço: fica disponível sempre que o PC está ligado" },
      "sempre ligado",
    );
  let contagem;
  if (offline) {
    contagem = el(
      "span",
      { class: "contagem" },
      quandoOffline(n.ultimo_contato),
      " ",
      el(
        "button",
        {
          type: "button",
          class: "link pequeno",
          title: "Remover este PC da lista",
          onclick: (ev) => {
            ev.stopPropagation();
            acao(() => App.Esquecer(n.id));
          },
        },
        "esquecer",
      ),
    );
  } else {
    contagem = el("span", { class: "contagem" }, "(" + plural(dispositivos.length, "dispositivo", "dispositivos") + ")");
  }
  let encerrar = null;
  if (!proprio && n.online && n.papel === "cliente") {
    const fixo = n.modo === "servico";
    const rotulo = fixo ? "Remover acesso" : "Encerrar atendimento";
    encerrar = el(
      "button",
      {
        type: "button",
        class: "encerrar-no",
        title: fixo ? "Tirar o acesso deste cliente fixo" : "Encerrar o atendimento deste cliente",
        onclick: async (ev) => {
          ev.stopPropagation();
          const nome = '"' + (n.nome || "") + '"';
          const ok = await confirmar(
            fixo ? "Remover o acesso de " + nome + "?" : "Encerrar o atendimento de " + nome + "?",
            fixo
              ? "É um cliente fixo (sempre ligado): ele perde o acesso e só volta se reinstalar o agente com um código novo."
              : "Os aparelhos voltam ao Windows do cliente e o programa dele volta a pedir um código novo.",
            rotulo,
          );
          if (ok) acao(() => App.EncerrarCliente(n.id));
        },
      },
      rotulo,
    );
  }
  const cabecalho = el(
    "div",
    {
      class: "cabecalho-no",
      onclick: () => {
        if (fechados.has(n.id)) fechados.delete(n.id);
        else fechados.add(n.id);
        desenhar();
      },
    },
    el("span", { class: "seta" }, "▼"),
    ponto,
    el("span", { class: "nome-no" }, n.nome),
    etiqueta,
    contagem,
    encerrar,
  );
  let corpo;
  if (dispositivos.length) corpo = dispositivos.map((d) => dispositivo(n, d, proprio));
  else
    corpo = el(
      "p",
      { class: "vazio" },
      proprio ? "Nenhum dispositivo USB encontrado neste PC." : n.online ? "Nenhum dispositivo compartilhado." : "PC offline.",
    );
  return el(
    "section",
    { class: classes.filter(Boolean).join(" "), "data-no": n.id },
    cabecalho,
    el("div", { class: "corpo-no" }, corpo),
  );
}

function quandoOffline(iso) {
  if (!temInstante(iso)) return "offline";
  const t = new Date(instante(iso)).toLocaleString("pt-BR", {
    day: "2-digit",
    month: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
  return "offline desde " + t;
}

function botao(rotulo, fn, extra) {
  return el("button", { type: "button", ...extra, onclick: () => acao(fn) }, rotulo);
}

function dispositivo(n, d, proprio) {
  const e = estado;
  const meu = !!d.em_uso_por && d.em_uso_por === e.meu_id;
  const latencia = meu || (proprio && d.em_uso_por) ? latenciaDe(n.id, d.id) : 0;
  const saldo = saldoConta();
  let status = [];
  let cor = "";
  let botoes = [];
  if (proprio && d.bloqueado) {
    status = ["Bloqueado e não visível para outros computadores"];
    cor = "vermelho";
    botoes = [botao("Desbloquear", () => App.Bloquear(d.id, false))];
  } else if (proprio && d.em_uso_por) {
    status = ["Em uso por " + (d.em_uso_por_nome || "outro PC")];
    cor = "amarelo";
    botoes = [
      botao("Bloquear", () => App.Bloquear(d.id, true)),
      botao("Encerrar", () => App.Desconectar(n.id, d.id), { class: "perigo" }),
    ];
  } else if (proprio) {
    status = ["Disponível para conexão"];
    botoes = [botao("Bloquear", () => App.Bloquear(d.id, true))];
  } else if (!n.online) {
    status = ["PC offline"];
  } else if (meu) {
    status = ["Conectado a este PC"];
    cor = "verde";
    if (temInstante(d.pago_ate)) {
      status.push(" · tempo pago até " + horaLocal(d.pago_ate) + " (", relogio(d.pago_ate), ")");
      if (saldo && saldo.conexoes < 1) {
        status.push(" · sem conexões: desconecta no fim do tempo");
        cor = "vermelho";
      } else if (d.pede_confirmacao) {
        status.push(" · confirme para continuar depois deste tempo");
        cor = "amarelo";
        botoes.push(
          botao("Continuar usando", () => App.Continuar(n.id, d.id), {
            class: "primario",
            title: "Usa 1 conexão: mais 1 hora sem desconectar",
          }),
        );
      } else {
        status.push(" · renova sozinho se estiver em uso");
        const restam = (instante(d.pago_ate) - agoraServidor()) / 1000;
        if (restam <= segundosPorConexao() / 6) cor = "amarelo";
      }
    }
    botoes.push(botao("Desconectar", () => App.Desconectar(n.id, d.id)));
  } else if (d.em_uso_por) {
    status = ["Em uso por " + (d.em_uso_por_nome || "outro PC")];
    cor = "amarelo";
    botoes = [el("button", { type: "button", class: "primario", disabled: true }, "Conectar")];
  } else {
    status = ["Disponível para conexão"];
    let dica = "";
    if (temInstante(d.pago_ate) && instante(d.pago_ate) > agoraServidor()) {
      status.push(" · tempo pago até " + horaLocal(d.pago_ate) + " (conectar de novo não gasta)");
      dica = "Ainda dentro do tempo pago: não gasta conexão";
    } else if (saldo) {
      dica = "Usa 1 conexão: " + textoDuracao() + " deste aparelho";
    }
    botoes = [
      botao("Conectar", () => App.Conectar(n.id, d.id), {
        class: "primario",
        title: dica || false,
        disabled: !e.conectado,
      }),
    ];
  }
  let firmware = null;
  if (d.firmware) {
    const f = String(d.firmware);
    const versao = f.includes(" ") ? f.slice(f.indexOf(" ") + 1) : f;
    const desconhecido = String(d.recomendacao || "").startsWith("driver ainda");
    firmware = el(
      "div",
      { class: "firmware" + (desconhecido ? " desconhecido" : ""), title: "Versão informada pela própria interface ao ser usada" },
      "Firmware " + versao + " → " + (d.recomendacao || "?"),
    );
  }
  return el(
    "div",
    { class: "dispositivo" + (d.bloqueado ? " bloqueado" : ""), title: d.id, "data-disp": d.id },
    el("div", { class: "icone-disp", html: iconeDe(d) }),
    el(
      "div",
      { class: "info" },
      el("div", { class: "titulo-disp" }, d.nome || "Dispositivo sem nome"),
      el("div", { class: "descricao" }, (d.descricao || "") + (d.vid ? " · VID " + d.vid + " · PID " + d.pid : "")),
      firmware,
      el("div", { class: "status" + (cor ? " " + cor : "") }, status, latencia > 0 && selo(latencia)),
    ),
    el("div", { class: "botoes" }, botoes),
  );
}

function iconeDe(d) {
  const c = String(d.classe || "").toLowerCase();
  if (c === "bluetooth") return ICONES.bluetooth;
  if (["entrada", "mouse", "keyboard", "hidclass"].includes(c)) return ICONES.entrada;
  if (c === "image" || c === "camera") return ICONES.camera;
  if (c === "ports") return ICONES.serial;
  return ICONES.usb;
}

function latenciaDe(noId, dispId) {
  const v = estado.latencias && estado.latencias[noId + "|" + dispId];
  return typeof v === "number" && v > 0 ? v : 0;
}

function selo(ms) {
  if (!(ms > 0)) return null;
  const qualidade = ms < 80 ? "boa" : ms < 150 ? "media" : "ruim";
  return el(
    "span",
    { class: "ping " + qualidade, title: "Tempo de ida e volta até o outro PC (passando pelo servidor em SP)" },
    "⏱ " + ms + " ms",
  );
}

function saldoConta() {
  return estado && estado.saldo && estado.saldo.cobra ? estado.saldo : null;
}

function textoDuracao() {
  const s = segundosPorConexao();
  if (s % 3600 === 0) return plural(s / 3600, "hora", "horas");
  if (s % 60 === 0) return plural(s / 60, "minuto", "minutos");
  return plural(s, "segundo", "segundos");
}

function seloSaldo() {
  const s = saldoConta();
  if (!s) return null;
  const conexoes = s.conexoes || 0;
  const detalhes = [
    tempoCurto() && "1 conexão = " + textoDuracao() + " (teste)",
    s.plano,
    s.aparelhos ? plural(s.aparelhos, "aparelho", "aparelhos") + " por vez" : "",
  ]
    .filter(Boolean)
    .join(" · ");
  return el(
    "div",
    { class: "saldo" + (conexoes < 1 ? " zerado" : conexoes <= 5 ? " baixo" : "") },
    el(
      "div",
      { class: "saldo-texto" },
      el("strong", { class: "numero" }, plural(conexoes, "conexão", "conexões")),
      detalhes && el("div", { class: "detalhes" }, detalhes),
    ),
    linkSite("Comprar", PAGINA_COMPRAR, "Comprar mais conexões no site"),
  );
}

function faixaSaldo() {
  const s = saldoConta();
  if (!s || s.conexoes > 5) return null;
  const comprar = el(
    "button",
    { type: "button", class: "primario", onclick: () => abrirSite(PAGINA_COMPRAR) },
    "Comprar conexões",
  );
  if (s.conexoes < 1) {
    const pagos = meusAparelhosEmUso().filter((d) => temInstante(d.pago_ate));
    let texto;
    if (pagos.length) {
      const primeiro = pagos.reduce((a, b) => (instante(b.pago_ate) < instante(a.pago_ate) ? b : a));
      const ate = primeiro.pago_ate;
      texto = [
        (pagos.length === 1 ? "“" + (primeiro.nome || "") + "” vai desconectar" : "Os aparelhos conectados vão desconectar") +
          " no fim do tempo pago (às " +
          horaLocal(ate) +
          ", ",
        relogio(ate),
        "). Compre mais conexões agora para não cair no meio do trabalho.",
      ];
    } else {
      texto = ["Para conectar aparelhos, compre mais conexões. Elas entram na conta assim que o pagamento é confirmado."];
    }
    return el(
      "div",
      { class: "faixa-saldo zerado", role: "alert" },
      el("div", { class: "texto-faixa" }, el("strong", {}, "Suas conexões acabaram"), el("p", {}, texto)),
      comprar,
    );
  }
  return el(
    "div",
    { class: "faixa-saldo" },
    el(
      "div",
      { class: "texto-faixa" },
      el("strong", {}, "Restam só " + plural(s.conexoes, "conexão", "conexões")),
      el("p", {}, "Quando acabarem, os aparelhos desconectam no fim do tempo pago."),
    ),
    comprar,
  );
}

// ---------------------------------------------------------------------------------------
// Telas do cliente

const NOTA_CLIENTE = "Mouse e teclado ficam bloqueados. Ao fechar este programa, tudo volta ao normal.";

async function telaCodigo() {
  let nomeAtual = String(await pedir(() => App.NomeDoPC(), ""));
  const codigo = el("input", {
    type: "text",
    name: "codigo",
    class: "campo-codigo",
    maxlength: 12,
    required: true,
    autocomplete: "off",
    spellcheck: "false",
    placeholder: "XXXX-XXXX",
  });
  const nome = el("input", { type: "text", name: "nome", maxlength: 60, required: true, value: nomeAtual });
  const erro = el(
    "p",
    { class: "erro-form", role: "alert" },
    estado.precisa_credencial && estado.erro ? frase(estado.erro) : "",
  );
  const enviar = el("button", { type: "submit", class: "primario largo" }, "Conectar ao técnico");
  const form = el(
    "form",
    { class: "cartao-login" },
    logo(),
    marca(),
    el("p", { class: "subtitulo" }, "Atendimento remoto"),
    campo("Código de atendimento (o técnico passa para você)", codigo),
    campo("Nome deste computador", nome),
    erro,
    enviar,
    el("p", { class: "nota" }, NOTA_CLIENTE),
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    erro.textContent = "";
    const r = await ocupado(enviar, async () => {
      // O nome vai antes do código: com o código aceito, a tela já muda.
      if (nome.value.trim() !== nomeAtual) {
        const r = await chamar(() => App.RenomearPC(nome.value));
        if (r) return r;
        nomeAtual = nome.value.trim();
      }
      return chamar(() => App.DefinirCodigo(codigo.value));
    });
    if (r) erro.textContent = r;
  });
  return { partes: [el("div", { class: "centro" }, form)], erro, foco: codigo };
}

function telaCliente() {
  const e = estado;
  const eu = (e.nos || []).find((n) => n.id === e.meu_id);
  const dispositivos = (eu && eu.dispositivos) || [];
  const emUso = dispositivos.filter((d) => d.em_uso_por);
  let ponto, grande, pequena;
  if (!e.conectado) {
    ponto = "ponto";
    grande = "Conectando…";
    pequena = e.erro ? frase(e.erro) + " " + tentandoDeNovo() : "Aguarde um instante.";
  } else if (emUso.length) {
    ponto = "ponto proprio";
    grande = "Técnico conectado: " + (emUso[0].em_uso_por_nome || "");
    const ms = latenciaDe(e.meu_id, emUso[0].id);
    pequena = "Usando: " + emUso.map((d) => d.nome).join(", ") + (ms > 0 ? " · ⏱ " + ms + " ms" : "");
  } else {
    ponto = "ponto online";
    grande = "Pronto — aguardando o técnico";
    pequena = "Este PC aparece para o técnico como “" + (e.meu_nome || "") + "”.";
  }
  const noProprio = eu || { id: e.meu_id, nome: e.meu_nome, online: e.conectado };
  const encerrar = el("button", { type: "button", class: "perigo largo" }, "Encerrar atendimento");
  encerrar.addEventListener("click", async () => {
    await ocupado(encerrar, () => chamar(() => App.EncerrarAtendimento()));
    avisar("Atendimento encerrado. Os aparelhos voltaram ao normal.");
  });
  return [
    el(
      "header",
      { class: "faixa" },
      el("div", { class: "titulo" }, marca(), el("div", { class: "resumo" }, "Atendimento remoto")),
      el("span", { class: "espaco" }),
      el("button", {
        type: "button",
        class: "icone",
        title: "Configurações",
        "aria-label": "Configurações",
        html: ICONES.engrenagem,
        onclick: abrirConfigCliente,
      }),
    ),
    el(
      "main",
      {},
      el(
        "div",
        { class: "cartao-status" },
        el("span", { class: ponto }),
        el("div", {}, el("div", { class: "linha-grande" }, grande), el("div", { class: "linha-pequena" }, pequena)),
      ),
      el(
        "section",
        { class: "no online-borda" },
        el(
          "div",
          { class: "cabecalho-no fixo" },
          el("span", { class: "nome-no" }, "Dispositivos deste PC"),
          el("span", { class: "contagem" }, "(" + dispositivos.length + ")"),
        ),
        el(
          "div",
          { class: "corpo-no" },
          dispositivos.length
            ? dispositivos.map((d) => dispositivo(noProprio, d, true))
            : el("p", { class: "vazio" }, "Nenhum dispositivo USB encontrado."),
        ),
      ),
      el("div", { class: "acoes-cliente" }, encerrar),
      el("p", { class: "nota" }, NOTA_CLIENTE),
    ),
  ];
}

// ---------------------------------------------------------------------------------------
// Diálogos e cópia

function linhaDado(rotulo, valor) {
  return el("div", { class: "dado" }, el("span", { class: "rotulo" }, rotulo), el("span", { class: "valor" }, valor));
}

async function abrirConta() {
  const conta = (estado && estado.conta) || {};
  const s = saldoConta();
  let nomeAtual = String(await pedir(() => App.NomeDoPC(), ""));
  const codigo = conta.codigo_cliente || "";
  const nome = el("input", { type: "text", name: "nome", maxlength: 60, value: nomeAtual });
  const erro = el("p", { class: "erro-form", role: "alert" });
  const gerar = el("button", { type: "button" }, "Gerar novo");
  gerar.addEventListener("click", async () => {
    const ok = await confirmar("Gerar código novo?", "O código atual para de funcionar. Quem já está conectado continua.", "Gerar novo");
    if (!ok) return;
    const r = await ocupado(gerar, () => chamar(() => App.NovoCodigo()));
    if (r) {
      erro.textContent = r;
      return;
    }
    fecharDialogo();
    avisar("Código novo gerado");
  });
  const salvar = el("button", { type: "button", class: "primario" }, "Salvar");
  salvar.addEventListener("click", async () => {
    erro.textContent = "";
    const r = await ocupado(salvar, async () => {
      if (nome.value.trim() === nomeAtual) return "";
      return chamar(() => App.RenomearPC(nome.value));
    });
    if (r) erro.textContent = r;
    else fecharDialogo();
  });
  abrirDialogo(
    el("h2", {}, "Minha conta"),
    linhaDado("Conta", conta.email || "—"),
    s && linhaDado("Conexões", plural(s.conexoes, "conexão", "conexões") + (s.plano ? " · plano " + s.plano : "")),
    s &&
      el(
        "div",
        { class: "botoes-conta" },
        el("button", { type: "button", class: "primario", onclick: () => abrirSite(PAGINA_COMPRAR) }, "Comprar conexões avulsas"),
        el("button", { type: "button", onclick: () => abrirSite("/#planos") }, "Ver planos mensais"),
      ),
    el(
      "div",
      { class: "bloco-codigo" },
      el("div", { class: "legenda" }, "Código de atendimento"),
      el("div", { class: "codigo-grande" }, codigo || "—"),
      el(
        "div",
        { class: "linha-botoes" },
        el("button", { type: "button", class: "primario", disabled: !codigo, onclick: () => copiar(codigo) }, "Copiar"),
        gerar,
      ),
      el("p", { class: "nota" }, "Passe este código para o cliente digitar no programa de atendimento."),
    ),
    campo("Nome deste PC", nome),
    erro,
    el("button", { type: "button", class: "link", onclick: trocarPapel }, "Usar este computador como cliente"),
    el(
      "div",
      { class: "acoes" },
      el(
        "button",
        {
          type: "button",
          class: "perigo",
          onclick: () => {
            fecharDialogo();
            acao(() => App.Sair());
          },
        },
        "Sair da conta",
      ),
      el("span", { class: "espaco" }),
      el("button", { type: "button", onclick: fecharDialogo }, "Fechar"),
      salvar,
    ),
  );
}

async function abrirConfigCliente() {
  let nomeAtual = String(await pedir(() => App.NomeDoPC(), ""));
  const nome = el("input", { type: "text", name: "nome", maxlength: 60, value: nomeAtual });
  const codigo = el("input", {
    type: "text",
    name: "codigo",
    class: "campo-codigo",
    maxlength: 12,
    autocomplete: "off",
    spellcheck: "false",
    placeholder: "deixe vazio para manter",
  });
  const erro = el("p", { class: "erro-form", role: "alert" });
  const salvar = el("button", { type: "button", class: "primario" }, "Salvar");
  salvar.addEventListener("click", async () => {
    erro.textContent = "";
    const r = await ocupado(salvar, async () => {
      if (nome.value.trim() !== nomeAtual) {
        const r = await chamar(() => App.RenomearPC(nome.value));
        if (r) return r;
        nomeAtual = nome.value.trim();
      }
      if (codigo.value.trim()) return chamar(() => App.DefinirCodigo(codigo.value));
      return "";
    });
    if (r) erro.textContent = r;
    else fecharDialogo();
  });
  abrirDialogo(
    el("h2", {}, "Configurações"),
    campo("Nome deste computador", nome),
    campo("Trocar código de atendimento", codigo),
    erro,
    el("button", { type: "button", class: "link", onclick: trocarPapel }, "Usar este computador como técnico"),
    el(
      "div",
      { class: "acoes" },
      el("span", { class: "espaco" }),
      el("button", { type: "button", onclick: fecharDialogo }, "Cancelar"),
      salvar,
    ),
  );
}

async function copiar(texto) {
  try {
    await window.runtime.copiar(texto);
    avisar("Código " + texto + " copiado");
  } catch (e) {
    // Sem área de transferência: o próprio texto fica à vista para ser lido.
    avisar(texto);
  }
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", iniciar);
else iniciar();
