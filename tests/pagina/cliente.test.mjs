// Telas do cliente, diálogos de configurações e da conta, e a cópia do código.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  CLIENTE,
  abrir,
  chamadas,
  dispositivo,
  emitir,
  estadoCliente,
  estadoTecnico,
  fechar,
  texto,
  trocarResposta,
  usarNavegador,
} from "./apoio.mjs";

usarNavegador();

const NOME_RECUSADO = "O nome precisa ter de 1 a 60 caracteres.";

async function telaCodigo(mais = {}, respostas = {}) {
  const p = await abrir({ papel: "cliente", estado: estadoCliente({ precisa_credencial: true, conectado: false, ...mais }), respostas, tamanho: CLIENTE });
  await p.getByRole("button", { name: "Conectar ao técnico" }).waitFor();
  return p;
}

async function enviarCodigo(p, nome, codigo) {
  if (nome !== null) await p.getByLabel("Nome deste computador").fill(nome);
  await p.getByLabel("Código de atendimento (o técnico passa para você)").fill(codigo);
  await p.getByRole("button", { name: "Conectar ao técnico" }).click();
  await p.getByRole("button", { name: "Conectar ao técnico" }).waitFor();
}

test("tela do código: o nome vai antes do código e uma recusa do nome não manda o código", async () => {
  const casos = [
    { nome: "PC-LOJA-2", renomear: "", definir: "", ops: ["RenomearPC:PC-LOJA-2", "DefinirCodigo:k7qp-3m9x"], erro: "" },
    { nome: "   ", renomear: NOME_RECUSADO, definir: "", ops: ["RenomearPC:   "], erro: NOME_RECUSADO },
    { nome: "  PC-LOJA ", renomear: "", definir: "", ops: ["DefinirCodigo:k7qp-3m9x"], erro: "" },
    // Resposta do código vai à linha como veio, sem virar frase.
    { nome: null, renomear: "", definir: "código não encontrado", ops: ["DefinirCodigo:k7qp-3m9x"], erro: "código não encontrado" },
  ];
  for (const c of casos) {
    const p = await telaCodigo({}, { RenomearPC: c.renomear, DefinirCodigo: c.definir });
    assert.equal(await p.getByLabel("Nome deste computador").inputValue(), "PC-LOJA");
    assert.equal(await p.evaluate(() => document.activeElement.name), "codigo");
    await enviarCodigo(p, c.nome, "k7qp-3m9x");
    const ops = (await chamadas(p))
      .filter((x) => ["RenomearPC", "DefinirCodigo"].includes(x.op))
      .map((x) => x.op + ":" + x.args[0]);
    assert.deepEqual(ops, c.ops, JSON.stringify(c.nome));
    assert.equal(await texto(p, ".erro-form").catch(() => ""), c.erro);
    await fechar(p);
  }
});

test("tela do código: a recusa do servidor entra na linha e o que foi digitado fica", async () => {
  const p = await telaCodigo({ erro: "codigo expirado" });
  assert.equal(await texto(p, ".erro-form"), "Codigo expirado.");
  const campo = p.getByLabel("Código de atendimento (o técnico passa para você)");
  assert.equal(await campo.getAttribute("maxlength"), "12");
  assert.equal(await campo.getAttribute("placeholder"), "XXXX-XXXX");
  assert.equal(await campo.evaluate((e) => getComputedStyle(e).textTransform), "uppercase");
  await campo.fill("abcd-1234");
  await p.getByLabel("Nome deste computador").fill("CAIXA 2");
  await emitir(p, "estado", estadoCliente({ precisa_credencial: true, conectado: true, erro: "código inválido" }));
  assert.equal(await texto(p, ".erro-form"), "Código inválido.");
  assert.equal(await campo.inputValue(), "abcd-1234");
  assert.equal(await p.getByLabel("Nome deste computador").inputValue(), "CAIXA 2");
  // O código aceito leva à tela do atendimento.
  await emitir(p, "estado", estadoCliente());
  await p.getByText("Pronto — aguardando o técnico").waitFor();
  await fechar(p);
});

test("uma pergunta que falha na ponte não vira valor de campo", async () => {
  const p = await telaCodigo({}, { NomeDoPC: { lancar: "ponte fechada" } });
  assert.equal(await p.getByLabel("Nome deste computador").inputValue(), "");
  await fechar(p);
  const q = await abrir({
    papel: "tecnico",
    estado: estadoTecnico({ precisa_credencial: true, conta: null }),
    respostas: { ServidorAtual: { lancar: "ponte fechada" }, ServidorEmbutido: { lancar: "ponte fechada" } },
  });
  await q.getByText("Esqueci minha senha").waitFor();
  assert.equal(await q.locator('input[name="servidor"]').inputValue(), "");
  await fechar(q);
});

test("tela do atendimento: cartão de estado pelo primeiro caso que vale", async () => {
  const usado = (id, nome, por) => dispositivo({ id, nome, em_uso_por: "tec-7", em_uso_por_nome: por });
  const no = (dispositivos) => [{ id: "cli-1", nome: "PC-LOJA", papel: "cliente", modo: "", online: true, ultimo_contato: "", dispositivos }];
  const casos = [
    [{ conectado: false, erro: "" }, "ponto", "Conectando…", "Aguarde um instante."],
    [{ conectado: false, erro: "servidor recusou" }, "ponto", "Conectando…", "Servidor recusou. Tentando de novo…"],
    [{ conectado: false, erro: "rede bloqueada", bloqueado: true }, "ponto", "Conectando…", "Rede bloqueada. O programa tenta de novo sozinho."],
    [{ nos: no([dispositivo()]) }, "ponto online", "Pronto — aguardando o técnico", "Este PC aparece para o técnico como “PC-LOJA”."],
    [
      { nos: no([dispositivo({ id: "livre" }), usado("a", "Leitor", "JOAO"), usado("b", "Teclado", "MARIA")]), latencias: { "cli-1|a": 42 } },
      "ponto proprio",
      "Técnico conectado: JOAO",
      "Usando: Leitor, Teclado · ⏱ 42 ms",
    ],
    [{ nos: no([usado("a", "Leitor", "")]), latencias: { "cli-1|b": 42 } }, "ponto proprio", "Técnico conectado:", "Usando: Leitor"],
  ];
  for (const [mais, ponto, grande, pequena] of casos) {
    const p = await abrir({ papel: "cliente", estado: estadoCliente(mais), tamanho: CLIENTE });
    await p.locator(".cartao-status").waitFor();
    assert.equal(await p.locator(".cartao-status .ponto").getAttribute("class"), ponto);
    assert.equal(await texto(p, ".linha-grande"), grande);
    assert.equal(await texto(p, ".linha-pequena"), pequena);
    await fechar(p);
  }
});

test("tela do atendimento: lista dos aparelhos deste PC e encerrar", async () => {
  const nos = [
    {
      id: "cli-1",
      nome: "PC-LOJA",
      papel: "cliente",
      modo: "",
      online: true,
      ultimo_contato: "",
      dispositivos: [dispositivo({ id: "a" }), dispositivo({ id: "b", em_uso_por: "tec-7", em_uso_por_nome: "JOAO" })],
    },
  ];
  const p = await abrir({ papel: "cliente", estado: estadoCliente({ nos, latencias: { "cli-1|b": 210 } }), tamanho: CLIENTE });
  await p.getByText("Dispositivos deste PC").waitFor();
  assert.equal(await texto(p, ".cabecalho-no .contagem"), "(2)");
  assert.deepEqual(await p.locator('.dispositivo[data-disp="b"] .botoes button').allInnerTexts(), ["Bloquear", "Encerrar"]);
  assert.equal(await p.locator('.dispositivo[data-disp="b"] .ping').getAttribute("class"), "ping ruim");
  await p.locator('.dispositivo[data-disp="b"]').getByRole("button", { name: "Encerrar" }).click();
  await p.locator('.dispositivo[data-disp="a"]').getByRole("button", { name: "Bloquear" }).click();
  await p.waitForFunction(() => window.__falso.chamadas.filter((x) => ["Bloquear", "Desconectar"].includes(x.op)).length === 2);
  assert.deepEqual(await chamadas(p, "Desconectar"), [["cli-1", "b"]]);
  assert.deepEqual(await chamadas(p, "Bloquear"), [["a", true]]);
  await p.getByRole("button", { name: "Encerrar atendimento" }).click();
  await p.locator("#aviso", { hasText: "Atendimento encerrado. Os aparelhos voltaram ao normal." }).waitFor();
  assert.deepEqual(await chamadas(p, "EncerrarAtendimento"), [[]]);
  // Sem a lista do servidor (nenhum nó deste PC): lista vazia.
  await emitir(p, "estado", estadoCliente({ nos: [] }));
  assert.equal(await texto(p, ".corpo-no"), "Nenhum dispositivo USB encontrado.");
  assert.equal(await texto(p, ".cabecalho-no .contagem"), "(0)");
  await fechar(p);
});

test("configurações do cliente: nome e código novo só quando preenchidos; recusa fica no diálogo", async () => {
  const casos = [
    { nome: "PC-LOJA", codigo: "   ", ops: [], fecha: true },
    { nome: "CAIXA-1", codigo: "", ops: ["RenomearPC:CAIXA-1"], fecha: true },
    { nome: " PC-LOJA ", codigo: "ab12-cd34", ops: ["DefinirCodigo:ab12-cd34"], fecha: true },
    { nome: "", codigo: "ab12-cd34", renomear: NOME_RECUSADO, ops: ["RenomearPC:"], fecha: false, erro: NOME_RECUSADO },
    { nome: "CAIXA-1", codigo: "zz", definir: "Código inválido.", ops: ["RenomearPC:CAIXA-1", "DefinirCodigo:zz"], fecha: false, erro: "Código inválido." },
  ];
  for (const c of casos) {
    const p = await abrir({
      papel: "cliente",
      estado: estadoCliente(),
      tamanho: CLIENTE,
      respostas: { RenomearPC: c.renomear || "", DefinirCodigo: c.definir || "" },
    });
    await p.getByRole("button", { name: "Configurações" }).click();
    const dlg = p.locator("#dlg");
    await dlg.getByRole("heading", { name: "Configurações" }).waitFor();
    assert.equal(await dlg.getByLabel("Nome deste computador").inputValue(), "PC-LOJA");
    assert.equal(await dlg.getByLabel("Trocar código de atendimento").getAttribute("placeholder"), "deixe vazio para manter");
    await dlg.getByLabel("Nome deste computador").fill(c.nome);
    await dlg.getByLabel("Trocar código de atendimento").fill(c.codigo);
    await dlg.getByRole("button", { name: "Salvar" }).click();
    await dlg.getByRole("button", { name: "Salvar" }).waitFor({ state: c.fecha ? "hidden" : "visible" });
    await p.waitForFunction(() => !document.querySelector("#dlg button.primario")?.disabled);
    const ops = (await chamadas(p)).filter((x) => ["RenomearPC", "DefinirCodigo"].includes(x.op)).map((x) => x.op + ":" + x.args[0]);
    assert.deepEqual(ops, c.ops, JSON.stringify(c));
    assert.equal(await dlg.isVisible(), !c.fecha);
    if (c.erro) assert.equal(await texto(p, "#dlg .erro-form"), c.erro);
    await fechar(p);
  }
});

test("minha conta: dados, salvar, sair sem perguntar, gerar código novo perguntando", async () => {
  const estado = estadoTecnico({ saldo: { cobra: true, conexoes: 12, aparelhos: 1, plano: "Mensal 10" } });
  const p = await abrir({ papel: "tecnico", estado, respostas: { NomeDoPC: "NOTE-TECNICO", NovoCodigo: { fila: ["Sem conexão com o servidor. Aguarde um instante e tente de novo.", ""] } } });
  await p.getByRole("button", { name: "Minha conta" }).click();
  const dlg = p.locator("#dlg");
  await dlg.getByRole("heading", { name: "Minha conta" }).waitFor();
  assert.deepEqual(
    await dlg.locator(".dado").evaluateAll((ds) => ds.map((d) => d.innerText.replace(/\s+/g, " ").trim())),
    ["Conta tecnico@exemplo.com.br", "Conexões 12 conexões · plano Mensal 10"],
  );
  assert.equal(await texto(p, "#dlg .codigo-grande"), "K7QP-3M9X");
  await dlg.getByRole("button", { name: "Comprar conexões avulsas" }).click();
  await dlg.getByRole("button", { name: "Ver planos mensais" }).click();
  await p.waitForFunction(() => window.__falso.urls.length === 2);
  assert.deepEqual(await p.evaluate(() => window.__falso.urls), ["https://tavrel.com.br/conexoes", "https://tavrel.com.br/#planos"]);

  // Gerar novo: Cancelar não chama; recusa fica na linha do diálogo; aceite fecha e avisa.
  const confirmar = p.locator("#dlg-confirmar");
  await dlg.getByRole("button", { name: "Gerar novo" }).click();
  assert.equal(await texto(p, "#dlg-confirmar h2"), "Gerar código novo?");
  assert.equal(await texto(p, "#dlg-confirmar .texto-confirmar"), "O código atual para de funcionar. Quem já está conectado continua.");
  await confirmar.getByRole("button", { name: "Cancelar" }).click();
  assert.deepEqual(await chamadas(p, "NovoCodigo"), []);
  await dlg.getByRole("button", { name: "Gerar novo" }).click();
  await confirmar.getByRole("button", { name: "Gerar novo" }).click();
  await dlg.getByText("Sem conexão com o servidor. Aguarde um instante e tente de novo.").waitFor();
  assert.equal(await dlg.isVisible(), true);
  await dlg.getByRole("button", { name: "Gerar novo" }).click();
  await confirmar.getByRole("button", { name: "Gerar novo" }).click();
  await p.locator("#aviso", { hasText: "Código novo gerado" }).waitFor();
  assert.equal(await dlg.isVisible(), false);
  assert.equal((await chamadas(p, "NovoCodigo")).length, 2);

  // Salvar: nome igual não chama; recusa fica; nome novo fecha.
  await p.getByRole("button", { name: "Minha conta" }).click();
  await dlg.getByLabel("Nome deste PC").fill(" NOTE-TECNICO ");
  await dlg.getByRole("button", { name: "Salvar" }).click();
  await dlg.waitFor({ state: "hidden" });
  assert.deepEqual(await chamadas(p, "RenomearPC"), []);
  await trocarResposta(p, "RenomearPC", NOME_RECUSADO);
  await p.getByRole("button", { name: "Minha conta" }).click();
  await dlg.getByLabel("Nome deste PC").fill("x".repeat(60));
  await dlg.getByRole("button", { name: "Salvar" }).click();
  await dlg.getByText(NOME_RECUSADO).waitFor();
  assert.deepEqual(await chamadas(p, "RenomearPC"), [["x".repeat(60)]]);

  // Sair não pergunta: fecha e chama Sair.
  await dlg.getByRole("button", { name: "Sair da conta" }).click();
  await dlg.waitFor({ state: "hidden" });
  assert.equal(await confirmar.isVisible(), false);
  await p.waitForFunction(() => window.__falso.chamadas.some((x) => x.op === "Sair"));
  await fechar(p);
});

test("minha conta sem cobrança nem conta; trocar para cliente pelo diálogo", async () => {
  const p = await abrir({ papel: "tecnico", estado: estadoTecnico({ conta: null }) });
  await p.getByRole("button", { name: "Minha conta" }).click();
  const dlg = p.locator("#dlg");
  await dlg.getByRole("heading", { name: "Minha conta" }).waitFor();
  assert.deepEqual(await dlg.locator(".dado").allInnerTexts().then((t) => t.map((x) => x.replace(/\s+/g, " ").trim())), ["Conta —"]);
  assert.equal(await dlg.getByRole("button", { name: "Comprar conexões avulsas" }).count(), 0);
  assert.equal(await texto(p, "#dlg .codigo-grande"), "—");
  await dlg.getByRole("button", { name: "Usar este computador como cliente" }).click();
  await p.locator("#dlg-confirmar").getByRole("button", { name: "Trocar" }).click();
  await p.getByText("Atendimento remoto").first().waitFor();
  assert.equal(await dlg.isVisible(), false);
  assert.deepEqual(await chamadas(p, "EscolherPapel"), [["cliente"]]);
  await fechar(p);
});

test("o aviso aparece por cima de um diálogo aberto", async () => {
  const p = await abrir({ papel: "tecnico", estado: estadoTecnico() });
  await p.getByRole("button", { name: "Minha conta" }).click();
  const dlg = p.locator("#dlg");
  await dlg.getByRole("button", { name: "Copiar" }).click();
  await p.locator("#aviso", { hasText: "Código K7QP-3M9X copiado" }).waitFor();
  // Por cima, os pixels do aviso não mudam quando o diálogo (e o fundo escurecido) fecha.
  const caixa = await p.locator("#aviso").boundingBox();
  const miolo = { x: caixa.x + 10, y: caixa.y + 8, width: caixa.width - 20, height: caixa.height - 16 };
  const comDialogo = await p.screenshot({ clip: miolo });
  assert.equal(await dlg.isVisible(), true);
  await p.evaluate(() => fecharDialogo());
  await dlg.waitFor({ state: "hidden" });
  const semDialogo = await p.screenshot({ clip: miolo });
  assert.ok(comDialogo.equals(semDialogo), "o aviso ficou atrás do fundo do diálogo");
  await fechar(p);
});

test("copiar: aviso de copiado, ou o próprio código quando a área de transferência falha", async () => {
  for (const [falhar, aviso] of [
    [false, "Código K7QP-3M9X copiado"],
    [true, "K7QP-3M9X"],
  ]) {
    const p = await abrir({ papel: "tecnico", estado: estadoTecnico(), falharCopia: falhar });
    await p.getByRole("button", { name: "K7QP-3M9X" }).click();
    await p.waitForFunction((t) => document.getElementById("aviso").textContent === t, aviso);
    assert.equal(await p.locator(".faixa-codigo .codigo").getAttribute("title"), "Clique para copiar");
    assert.deepEqual(await p.evaluate(() => window.__falso.copias), ["K7QP-3M9X"]);
    await fechar(p);
  }
});
