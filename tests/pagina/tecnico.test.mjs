// Tela do técnico: saldo, tempo pago, latência, nós, aparelhos e o que cada botão chama.
import { test } from "node:test";
import assert from "node:assert/strict";
import { abrir, chamadas, dispositivo, emitir, estadoTecnico, fechar, texto, usarNavegador } from "./apoio.mjs";

usarNavegador();

const T0 = Date.UTC(2026, 11, 17, 15, 0, 0);
const daqui = (s) => new Date(T0 + s * 1000).toISOString();

function cliente(mais = {}) {
  return { id: "cli-1", nome: "PC-LOJA", papel: "cliente", modo: "", online: true, ultimo_contato: "", dispositivos: [], ...mais };
}

const proprio = estadoTecnico().nos[0];

// Abre a tela do técnico com o relógio parado em T0 (mais o pouco que o início levou).
async function tecnico(mais, opcoes = {}) {
  const p = await abrir({ papel: "tecnico", estado: estadoTecnico(mais), relogio: T0 - 60000, ...opcoes });
  await p.getByText("Todos os dispositivos").waitFor();
  return p;
}

async function relogioEm(p, t) {
  await p.clock.pauseAt(t);
}

test("saldo: faixa e cor do selo por número de conexões", async () => {
  const casos = [
    { conexoes: 6, selo: "saldo", faixa: null },
    { conexoes: 5, selo: "saldo baixo", faixa: "Restam só 5 conexões" },
    { conexoes: 1, selo: "saldo baixo", faixa: "Restam só 1 conexão" },
    { conexoes: 0, selo: "saldo zerado", faixa: "Suas conexões acabaram" },
  ];
  for (const c of casos) {
    const p = await tecnico({ saldo: { cobra: true, conexoes: c.conexoes, aparelhos: 0 } });
    assert.equal(await p.locator(".saldo").getAttribute("class"), c.selo, `${c.conexoes}`);
    const faixa = p.locator(".faixa-saldo");
    if (!c.faixa) {
      assert.equal(await faixa.count(), 0, `${c.conexoes}`);
    } else {
      assert.equal(await texto(p, ".faixa-saldo strong"), c.faixa);
      assert.equal(await faixa.getAttribute("role"), c.conexoes < 1 ? "alert" : null);
      await faixa.getByRole("button", { name: "Comprar conexões" }).click();
      await p.waitForFunction(() => window.__falso.urls.length === 1);
    }
    await fechar(p);
  }
  // Conta que não cobra: nem selo nem faixa, mesmo sem conexões.
  const p = await tecnico({ saldo: { cobra: false, conexoes: 0, aparelhos: 0 } });
  assert.equal(await p.locator(".saldo, .faixa-saldo").count(), 0);
  await fechar(p);
});

test("saldo: detalhes do selo e texto da faixa zerada com aparelhos em uso", async () => {
  const emUso = (id, nome, s) => dispositivo({ id, nome, em_uso_por: "tec-1", pago_ate: daqui(s) });
  const saldo = { cobra: true, conexoes: 0, aparelhos: 2, plano: "Profissional", segundos_por_conexao: 600 };
  const p = await tecnico({ saldo, nos: [proprio, cliente({ dispositivos: [emUso("a", "Leitor", 300)] })] });
  await relogioEm(p, T0);
  await p.evaluate(() => forcarDesenho());
  assert.equal(await texto(p, ".saldo .numero"), "0 conexões");
  assert.equal(await texto(p, ".saldo .detalhes"), "1 conexão = 10 minutos (teste) · Profissional · 2 aparelhos por vez");
  const hora = await p.evaluate((x) => horaLocal(x), daqui(300));
  assert.match(hora, /^\d\d:\d\d:\d\d$/, "com períodos curtos a hora tem segundos");
  assert.equal(
    await texto(p, ".faixa-saldo p"),
    `“Leitor” vai desconectar no fim do tempo pago (às ${hora}, faltam 5 min). Compre mais conexões agora para não cair no meio do trabalho.`,
  );
  await emitir(p, "estado", estadoTecnico({ saldo, nos: [proprio, cliente({ dispositivos: [emUso("a", "Leitor", 300), emUso("b", "Teclado", 200)] })] }));
  const hora2 = await p.evaluate((x) => horaLocal(x), daqui(200));
  assert.match(await texto(p, ".faixa-saldo p"), new RegExp(`^Os aparelhos conectados vão desconectar no fim do tempo pago \\(às ${hora2}, faltam 4 min\\)`));
  await emitir(p, "estado", estadoTecnico({ saldo, nos: [proprio, cliente({ dispositivos: [dispositivo()] })] }));
  assert.equal(
    await texto(p, ".faixa-saldo p"),
    "Para conectar aparelhos, compre mais conexões. Elas entram na conta assim que o pagamento é confirmado.",
  );
  await fechar(p);
});

test("tempo pago de um aparelho em uso: cores, textos e botões", async () => {
  const casos = [
    { nome: "9 min, renova", s: 540, saldo: 10, cor: "amarelo", fim: " · renova sozinho se estiver em uso", botoes: ["Desconectar"] },
    { nome: "10 min exatos, renova", s: 600, saldo: 10, cor: "amarelo", fim: " · renova sozinho se estiver em uso", botoes: ["Desconectar"] },
    { nome: "11 min, renova", s: 660, saldo: 10, cor: "verde", fim: " · renova sozinho se estiver em uso", botoes: ["Desconectar"] },
    {
      nome: "pede confirmação",
      s: 3000,
      saldo: 10,
      pede: true,
      cor: "amarelo",
      fim: " · confirme para continuar depois deste tempo",
      botoes: ["Continuar usando", "Desconectar"],
    },
    { nome: "sem saldo", s: 3000, saldo: 0, pede: true, cor: "vermelho", fim: " · sem conexões: desconecta no fim do tempo", botoes: ["Desconectar"] },
  ];
  for (const c of casos) {
    const d = dispositivo({ id: "d1", em_uso_por: "tec-1", pago_ate: daqui(c.s), pede_confirmacao: !!c.pede });
    const p = await tecnico({ saldo: { cobra: true, conexoes: c.saldo, aparelhos: 0 }, nos: [proprio, cliente({ dispositivos: [d] })] });
    await relogioEm(p, T0);
    await p.evaluate(() => forcarDesenho());
    const status = p.locator(".dispositivo .status");
    assert.equal(await status.getAttribute("class"), "status " + c.cor, c.nome);
    const hora = await p.evaluate((x) => horaLocal(x), daqui(c.s));
    const faltam = await p.evaluate((x) => textoFaltam(x), daqui(c.s));
    assert.equal(await texto(p, ".dispositivo .status"), `Conectado a este PC · tempo pago até ${hora} (${faltam})${c.fim}`, c.nome);
    assert.deepEqual(await p.locator(".dispositivo .botoes button").allInnerTexts(), c.botoes, c.nome);
    if (c.botoes.includes("Continuar usando")) {
      const b = p.getByRole("button", { name: "Continuar usando" });
      assert.equal(await b.getAttribute("title"), "Usa 1 conexão: mais 1 hora sem desconectar");
      await b.click();
      await p.waitForFunction(() => window.__falso.chamadas.some((x) => x.op === "Continuar"));
      assert.deepEqual(await chamadas(p, "Continuar"), [["cli-1", "d1"]]);
    }
    await fechar(p);
  }
});

test("o relógio anda a cada segundo sem redesenhar; a cada 20 s a tela refaz a cor", async () => {
  // Períodos de 600 s: amarelo nos últimos 100 s.
  const d = dispositivo({ id: "d1", em_uso_por: "tec-1", pago_ate: daqui(115) });
  const saldo = { cobra: true, conexoes: 10, aparelhos: 0, segundos_por_conexao: 600 };
  const p = await tecnico({ saldo, nos: [proprio, cliente({ dispositivos: [d] })] });
  await relogioEm(p, T0);
  await p.evaluate(() => forcarDesenho());
  assert.equal(await p.locator(".dispositivo .status").getAttribute("class"), "status verde");
  assert.equal(await texto(p, ".relogio"), "faltam 115 s");
  let linha = await p.locator(".dispositivo").elementHandle();
  let redesenhos = 0;
  let tiques = 0;
  for (let i = 1; i <= 60; i++) {
    await p.clock.runFor(1000);
    if (!(await linha.evaluate((e) => e.isConnected))) {
      redesenhos++;
      linha = await p.locator(".dispositivo").elementHandle();
    } else if ((await texto(p, ".relogio")) === `faltam ${115 - i} s`) {
      tiques++;
    }
  }
  assert.equal(redesenhos, 3);
  assert.equal(tiques, 57);
  assert.equal(await p.locator(".dispositivo .status").getAttribute("class"), "status amarelo");
  await fechar(p);
});

test("latência: qualidade do selo e ausência", async () => {
  const casos = [
    [79, "ping boa"],
    [80, "ping media"],
    [149, "ping media"],
    [150, "ping ruim"],
    [0, null],
    [-5, null],
    [undefined, null],
  ];
  for (const [ms, classe] of casos) {
    const d = dispositivo({ id: "d1", em_uso_por: "tec-1" });
    const latencias = ms === undefined ? null : { "cli-1|d1": ms, "cli-1|outro": 40 };
    const p = await tecnico({ latencias, nos: [proprio, cliente({ dispositivos: [d] })] });
    const selo = p.locator(".ping");
    if (!classe) {
      assert.equal(await selo.count(), 0, `${ms}`);
    } else {
      assert.equal(await selo.getAttribute("class"), classe, `${ms}`);
      assert.equal(await texto(p, ".ping"), `⏱ ${ms} ms`);
      assert.equal(await selo.getAttribute("title"), "Tempo de ida e volta até o outro PC (passando pelo servidor em SP)");
    }
    await fechar(p);
  }
});

test("aparelho livre: tempo pago ainda valendo pelo relógio do servidor, dica do botão e Conectar", async () => {
  const saldo = { cobra: true, conexoes: 10, aparelhos: 0 };
  // O PC está 10 min atrasado: pelo relógio dele o período ainda vale, pelo do servidor não.
  const casos = [
    { pago: daqui(-60), ajuste: 0, valendo: false },
    { pago: daqui(300), ajuste: 600000, valendo: false },
    { pago: daqui(300), ajuste: 0, valendo: true },
  ];
  for (const c of casos) {
    const d = dispositivo({ id: "d1", pago_ate: c.pago });
    const p = await tecnico({ saldo, ajuste_relogio_ms: c.ajuste, nos: [proprio, cliente({ dispositivos: [d] })] });
    await relogioEm(p, T0);
    await p.evaluate(() => forcarDesenho());
    const conectar = p.getByRole("button", { name: "Conectar" });
    if (c.valendo) {
      const hora = await p.evaluate((x) => horaLocal(x), c.pago);
      assert.equal(await texto(p, ".dispositivo .status"), `Disponível para conexão · tempo pago até ${hora} (conectar de novo não gasta)`);
      assert.equal(await conectar.getAttribute("title"), "Ainda dentro do tempo pago: não gasta conexão");
    } else {
      assert.equal(await texto(p, ".dispositivo .status"), "Disponível para conexão");
      assert.equal(await conectar.getAttribute("title"), "Usa 1 conexão: 1 hora deste aparelho");
    }
    await conectar.click();
    await p.waitForFunction(() => window.__falso.chamadas.some((x) => x.op === "Conectar"));
    assert.deepEqual(await chamadas(p, "Conectar"), [["cli-1", "d1"]]);
    await fechar(p);
  }
  // Sem cobrança não há dica; desconectado do servidor o botão fica desligado.
  const p = await tecnico({ conectado: false, nos: [proprio, cliente({ dispositivos: [dispositivo()] })] });
  const conectar = p.getByRole("button", { name: "Conectar" });
  assert.equal(await conectar.getAttribute("title"), null);
  assert.equal(await conectar.isEnabled(), false);
  await fechar(p);
});

test("linhas de aparelho: estados, botões e o que cada um chama", async () => {
  const noCliente = cliente({
    dispositivos: [
      dispositivo({ id: "livre", nome: "" }),
      dispositivo({ id: "outro", em_uso_por: "tec-9", em_uso_por_nome: "NOTE-JOAO" }),
      dispositivo({ id: "outro2", em_uso_por: "tec-9" }),
      dispositivo({ id: "meu", em_uso_por: "tec-1" }),
    ],
  });
  const meuPC = {
    ...proprio,
    dispositivos: [
      dispositivo({ id: "blq", bloqueado: true }),
      dispositivo({ id: "usado", em_uso_por: "cli-1", em_uso_por_nome: "" }),
      dispositivo({ id: "solto" }),
    ],
  };
  const offline = cliente({ id: "cli-2", nome: "PC-CASA", online: false, dispositivos: [dispositivo({ id: "off" })] });
  const p = await tecnico({ nos: [meuPC, noCliente, offline], latencias: { "tec-1|usado": 33 } });
  const linha = (id) => p.locator(`.dispositivo[data-disp="${id}"]`);
  const esperado = {
    blq: ["Bloqueado e não visível para outros computadores", "status vermelho", ["Desbloquear"]],
    usado: ["Em uso por outro PC⏱ 33 ms", "status amarelo", ["Bloquear", "Encerrar"]],
    solto: ["Disponível para conexão", "status", ["Bloquear"]],
    livre: ["Disponível para conexão", "status", ["Conectar"]],
    outro: ["Em uso por NOTE-JOAO", "status amarelo", ["Conectar"]],
    outro2: ["Em uso por outro PC", "status amarelo", ["Conectar"]],
    meu: ["Conectado a este PC", "status verde", ["Desconectar"]],
    off: ["PC offline", "status", []],
  };
  for (const [id, [status, classe, botoes]] of Object.entries(esperado)) {
    assert.equal((await linha(id).locator(".status").innerText()).replace(/\s+/g, " ").trim(), status, id);
    assert.equal(await linha(id).locator(".status").getAttribute("class"), classe, id);
    assert.deepEqual(await linha(id).locator(".botoes button").allInnerTexts(), botoes, id);
  }
  assert.equal(await linha("outro").getByRole("button").isEnabled(), false);
  assert.equal(await linha("livre").locator(".titulo-disp").innerText(), "Dispositivo sem nome");
  assert.equal(await linha("blq").getAttribute("class"), "dispositivo bloqueado");
  assert.equal(await linha("blq").getAttribute("title"), "blq");
  await linha("blq").getByRole("button", { name: "Desbloquear" }).click();
  await linha("usado").getByRole("button", { name: "Bloquear" }).click();
  await linha("usado").getByRole("button", { name: "Encerrar" }).click();
  await linha("meu").getByRole("button", { name: "Desconectar" }).click();
  await p.waitForFunction(() => window.__falso.chamadas.filter((x) => ["Bloquear", "Desconectar"].includes(x.op)).length === 4);
  assert.deepEqual(await chamadas(p, "Bloquear"), [["blq", false], ["usado", true]]);
  assert.deepEqual(await chamadas(p, "Desconectar"), [["tec-1", "usado"], ["cli-1", "meu"]]);
  await fechar(p);
});

test("uma recusa de operação vira aviso", async () => {
  const semConexao = "Sem conexão com o servidor. Aguarde um instante e tente de novo.";
  const p = await tecnico({ nos: [proprio, cliente({ dispositivos: [dispositivo({ id: "d1" })] })] }, { respostas: { Conectar: semConexao, Esquecer: { lancar: "ponte fechada" } } });
  await p.getByRole("button", { name: "Conectar" }).click();
  await p.locator("#aviso", { hasText: semConexao }).waitFor();
  await p.evaluate(() => acao(App.Esquecer("x")));
  await p.locator("#aviso", { hasText: "ponte fechada" }).waitFor();
  await fechar(p);
});

test("ícone pela classe e linha do firmware", async () => {
  const icones = await (async () => {
    const p = await tecnico({});
    const r = await p.evaluate(() =>
      ["Bluetooth", "HIDClass", "Mouse", "keyboard", "entrada", "Image", "camera", "Ports", "USB", "", undefined].map(
        (classe) => Object.keys(ICONES).find((k) => ICONES[k] === iconeDe({ classe })),
      ),
    );
    await fechar(p);
    return r;
  })();
  assert.deepEqual(icones, ["bluetooth", "entrada", "entrada", "entrada", "entrada", "camera", "camera", "serial", "usb", "usb", "usb"]);
  const casos = [
    [{ firmware: "bcdDevice 1.2" }, "Firmware 1.2 → ?", "firmware"],
    [{ firmware: "Versão 2.0 beta", recomendacao: "atualizado" }, "Firmware 2.0 beta → atualizado", "firmware"],
    [{ firmware: "v3", recomendacao: "driver ainda não testado" }, "Firmware v3 → driver ainda não testado", "firmware desconhecido"],
  ];
  const nos = [proprio, cliente({ dispositivos: casos.map(([d], i) => dispositivo({ id: "f" + i, ...d })) })];
  const p = await tecnico({ nos });
  for (const [i, [, textoEsperado, classe]] of casos.entries()) {
    const f = p.locator(`.dispositivo[data-disp="f${i}"] .firmware`);
    assert.equal(await f.innerText(), textoEsperado);
    assert.equal(await f.getAttribute("class"), classe);
    assert.equal(await f.getAttribute("title"), "Versão informada pela própria interface ao ser usada");
  }
  assert.equal(await p.locator(".dispositivo").first().locator(".descricao").innerText(), "Porta serial USB · VID 1209 · PID 7A01");
  await fechar(p);
});

test("nós: etiquetas, offline, esquecer, ocultar offline, recolher e encerrar", async () => {
  const nos = [
    { ...proprio, online: false },
    cliente({ id: "cli-1", nome: "PC-LOJA", dispositivos: [dispositivo()] }),
    cliente({ id: "cli-2", nome: "SERVIDOR-FIXO", modo: "servico" }),
    { id: "tec-2", nome: "DESKTOP", papel: "tecnico", modo: "", online: true, ultimo_contato: "", dispositivos: [] },
    cliente({ id: "off-1", nome: "PC-ZERO", online: false, ultimo_contato: "0001-01-01T00:00:00Z" }),
    cliente({ id: "off-2", nome: "PC-ONTEM", online: false, ultimo_contato: "2026-12-16T18:05:00Z" }),
  ];
  const p = await tecnico({ nos });
  const no = (id) => p.locator(`section[data-no="${id}"]`);
  const cab = (id) => no(id).locator(".cabecalho-no");
  assert.equal(await texto(p, ".faixa .resumo"), "Todos os dispositivos · 6 nós, 1 dispositivo");
  const esperado = {
    "tec-1": ["no online-borda", "este PC", "(0 dispositivos)", "ponto proprio", "este PC"],
    "cli-1": ["no online-borda", null, "(1 dispositivo)", "ponto online", "online"],
    "cli-2": ["no online-borda", "sempre ligado", "(0 dispositivos)", "ponto online", "online"],
    "tec-2": ["no online-borda", "meu PC", "(0 dispositivos)", "ponto online", "online"],
    "off-1": ["no offline", null, "offline esquecer", "ponto", "offline"],
    "off-2": ["no offline", null, "offline desde 16/12, 15:05 esquecer", "ponto", "offline"],
  };
  for (const [id, [classe, tag, contagem, ponto, dica]] of Object.entries(esperado)) {
    assert.equal(await no(id).getAttribute("class"), classe, id);
    assert.equal(await cab(id).locator(".tag").count(), tag ? 1 : 0, id);
    if (tag) assert.equal(await cab(id).locator(".tag").innerText(), tag, id);
    assert.equal((await cab(id).locator(".contagem").innerText()).replace(/\s+/g, " "), contagem, id);
    assert.equal(await cab(id).locator(".ponto").getAttribute("class"), ponto, id);
    assert.equal(await cab(id).locator(".ponto").getAttribute("title"), dica, id);
  }
  assert.equal(await cab("tec-2").locator(".tag").getAttribute("title"), "Outro PC seu, logado nesta conta");
  assert.equal(await cab("cli-2").locator(".tag").getAttribute("title"), "Agente instalado como serviço: fica disponível sempre que o PC está ligado");
  assert.deepEqual(await p.locator(".encerrar-no").allInnerTexts(), ["Encerrar atendimento", "Remover acesso"]);
  assert.equal(await texto(p, 'section[data-no="off-1"] .vazio'), "PC offline.");
  assert.equal(await texto(p, 'section[data-no="tec-1"] .vazio'), "Nenhum dispositivo USB encontrado neste PC.");
  assert.equal(await texto(p, 'section[data-no="cli-2"] .vazio'), "Nenhum dispositivo compartilhado.");

  // esquecer não recolhe o nó.
  await cab("off-1").getByRole("button", { name: "esquecer" }).click();
  await p.waitForFunction(() => window.__falso.chamadas.some((x) => x.op === "Esquecer"));
  assert.deepEqual(await chamadas(p, "Esquecer"), [["off-1"]]);
  assert.equal(await no("off-1").getAttribute("class"), "no offline");

  // Este PC nunca conta nem some como offline.
  await p.getByRole("button", { name: "Ocultar nós offline" }).click();
  assert.deepEqual(await p.locator("section.no").evaluateAll((s) => s.map((x) => x.dataset.no)), ["tec-1", "cli-1", "cli-2", "tec-2"]);
  await p.getByRole("button", { name: "Mostrar nós offline (2)" }).click();
  assert.equal(await p.locator("section.no").count(), 6);

  // Recolher e abrir de novo pelo cabeçalho.
  await cab("cli-1").locator(".nome-no").click();
  assert.equal(await no("cli-1").getAttribute("class"), "no online-borda fechado");
  assert.equal(await no("cli-1").locator(".dispositivo").isVisible(), false);
  await emitir(p, "estado", estadoTecnico({ nos }));
  assert.equal(await no("cli-1").getAttribute("class"), "no online-borda fechado", "recolhido sobrevive ao redesenho");
  await cab("cli-1").locator(".seta").click();
  assert.equal(await no("cli-1").getAttribute("class"), "no online-borda");

  // Encerrar pergunta com o nome entre aspas; Cancelar não chama nada.
  const dlg = p.locator("#dlg-confirmar");
  await cab("cli-2").getByRole("button", { name: "Remover acesso" }).click();
  assert.equal(await texto(p, "#dlg-confirmar h2"), 'Remover o acesso de "SERVIDOR-FIXO"?');
  assert.equal(
    await texto(p, "#dlg-confirmar .texto-confirmar"),
    "É um cliente fixo (sempre ligado): ele perde o acesso e só volta se reinstalar o agente com um código novo.",
  );
  await dlg.getByRole("button", { name: "Cancelar" }).click();
  await cab("cli-1").getByRole("button", { name: "Encerrar atendimento" }).click();
  assert.equal(await texto(p, "#dlg-confirmar h2"), 'Encerrar o atendimento de "PC-LOJA"?');
  assert.equal(await texto(p, "#dlg-confirmar .texto-confirmar"), "Os aparelhos voltam ao Windows do cliente e o programa dele volta a pedir um código novo.");
  await dlg.getByRole("button", { name: "Encerrar atendimento" }).click();
  await p.waitForFunction(() => window.__falso.chamadas.some((x) => x.op === "EncerrarCliente"));
  assert.deepEqual(await chamadas(p, "EncerrarCliente"), [["cli-1"]]);
  assert.equal(await no("cli-1").getAttribute("class"), "no online-borda", "o clique não recolhe");
  await fechar(p);
});

test("linha da conexão e faixa do código", async () => {
  const casos = [
    [{ conectado: true }, "Conectado ao servidor como “NOTE-TECNICO”", "conexao"],
    [{ conectado: false, erro: "servidor fora do ar" }, "Servidor fora do ar. Tentando de novo…", "conexao erro"],
    [{ conectado: false, erro: "" }, "Sem conexão com o servidor. Tentando de novo…", "conexao erro"],
    [{ conectado: false, erro: "muitas tentativas", bloqueado: true }, "Muitas tentativas. O programa tenta de novo sozinho.", "conexao erro"],
  ];
  for (const [mais, linha, classe] of casos) {
    const p = await tecnico(mais);
    assert.equal(await texto(p, ".conexao"), linha);
    assert.equal(await p.locator(".conexao").getAttribute("class"), classe);
    await fechar(p);
  }
  const p = await tecnico({ conta: null, nos: [] });
  assert.equal(await p.locator(".faixa-codigo").count(), 0);
  assert.equal(await texto(p, "main"), "Nenhum PC para mostrar.");
  assert.equal(await texto(p, ".rodape"), "Uso no Brasil · servidor em SP");
  await fechar(p);
});

test("nomes com marcação aparecem como texto e nada roda", async () => {
  const maligno = '<img src=x onerror="window.__xss=1"><script>window.__xss=2</script><b>negrito</b>';
  const nos = [
    proprio,
    cliente({
      nome: maligno,
      dispositivos: [
        dispositivo({ id: maligno, nome: maligno, descricao: maligno, firmware: "v " + maligno, recomendacao: maligno, em_uso_por: "x", em_uso_por_nome: maligno }),
      ],
    }),
  ];
  const p = await tecnico({
    nos,
    meu_nome: maligno,
    erro: maligno,
    conta: { email: maligno, codigo_cliente: maligno },
    aviso: maligno,
  });
  await emitir(p, "estado", estadoTecnico({ nos, conectado: false, erro: maligno, meu_nome: maligno, conta: { email: maligno, codigo_cliente: maligno }, aviso: maligno, aviso_num: 9 }));
  await p.clock.runFor(100);
  assert.equal(await p.evaluate(() => window.__xss), undefined);
  assert.equal(await p.locator("#app img, #app script, #app b, #aviso img").count(), 0);
  assert.equal(await p.locator(".nome-no").nth(1).textContent(), maligno);
  assert.equal(await p.locator(".dispositivo .titulo-disp").textContent(), maligno);
  assert.equal(await p.locator(".faixa-codigo .codigo").textContent(), maligno);
  assert.equal(await p.locator("#aviso").textContent(), maligno);
  await p.locator(".encerrar-no").click();
  assert.equal(await p.locator("#dlg-confirmar h2").textContent(), `Encerrar o atendimento de "${maligno}"?`);
  assert.equal(await p.locator("#dlg-confirmar img").count(), 0);
  assert.equal(await p.evaluate(() => window.__xss), undefined);
  await fechar(p);
});
