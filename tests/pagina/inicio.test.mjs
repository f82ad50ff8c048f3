// Início, escolha da tela, avisos, formulários, driver e atualização.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  abrir,
  chamadas,
  emitir,
  estadoCliente,
  estadoTecnico,
  estadoVazio,
  falso,
  fechar,
  soltar,
  texto,
  trocarResposta,
  usarNavegador,
} from "./apoio.mjs";

usarNavegador();

// O que só aparece em cada tela.
const MARCA_TELA = {
  escolha: "Como você vai usar este computador?",
  driver: "Falta instalar um driver",
  login: "Esqueci minha senha",
  codigo: "Conectar ao técnico",
  cliente: "Pronto — aguardando o técnico",
  tecnico: "Todos os dispositivos",
};

async function telaVisivel(p) {
  const conteudo = await p.locator("#app").innerText();
  return Object.keys(MARCA_TELA).filter((t) => conteudo.includes(MARCA_TELA[t]));
}

test("o início pede papel, atualização e estado nessa ordem e escolhe a tela e o título", async () => {
  const naoPronto = { driver: "UsbDk", instalado: false, ativo: false, pronto: false, reiniciar: false };
  const casos = [
    { papel: "", estado: estadoVazio(), tela: "escolha", titulo: "Tavrel" },
    { papel: "tecnico", estado: estadoTecnico(), driver: naoPronto, tela: "driver", titulo: "Tavrel - Técnico" },
    { papel: "tecnico", estado: estadoTecnico({ precisa_credencial: true, conectado: false }), tela: "login", titulo: "Tavrel - Técnico" },
    { papel: "cliente", estado: estadoCliente({ precisa_credencial: true }), tela: "codigo", titulo: "Tavrel - Atendimento" },
    { papel: "cliente", estado: estadoCliente(), tela: "cliente", titulo: "Tavrel - Atendimento" },
    { papel: "tecnico", estado: estadoTecnico(), tela: "tecnico", titulo: "Tavrel - Técnico" },
    // O papel do estado não escolhe a tela: vale o de Papel().
    { papel: "cliente", estado: estadoTecnico(), tela: "cliente", titulo: "Tavrel - Atendimento" },
  ];
  for (const c of casos) {
    const respostas = c.driver ? { EstadoDriver: c.driver } : {};
    const p = await abrir({ papel: c.papel, estado: c.estado, respostas });
    await p.getByText(MARCA_TELA[c.tela]).first().waitFor();
    assert.deepEqual(await telaVisivel(p), [c.tela], `papel ${c.papel || "vazio"}`);
    assert.equal(await p.title(), c.titulo);
    const ordem = (await chamadas(p)).map((x) => x.op).filter((op) => ["Papel", "EstadoDriver", "Atualizacao", "Estado"].includes(op));
    assert.deepEqual(ordem, c.papel ? ["Papel", "EstadoDriver", "Atualizacao", "Estado"] : ["Papel", "Atualizacao", "Estado"]);
    assert.deepEqual(p.erros, []);
    await fechar(p);
  }
});

test("escolher o papel: recusa vira aviso e a tela fica; aceite pede o driver e muda a tela", async () => {
  const p = await abrir({ respostas: { EscolherPapel: { fila: ["Encerre os atendimentos em andamento antes de trocar.", ""] } } });
  const cliente = p.getByRole("button", { name: /Sou cliente/ });
  await cliente.click();
  await p.getByText("Encerre os atendimentos em andamento antes de trocar.").waitFor();
  assert.deepEqual(await telaVisivel(p), ["escolha"]);
  assert.equal(await cliente.isEnabled(), true);
  await cliente.click();
  // O estado vazio não tem credencial pedida: a tela do cliente.
  await p.getByText("Atendimento remoto").first().waitFor();
  assert.deepEqual(await chamadas(p, "EscolherPapel"), [["cliente"], ["cliente"]]);
  assert.equal((await chamadas(p, "EstadoDriver")).length, 1);
  assert.equal(await p.title(), "Tavrel - Atendimento");
  await fechar(p);
});

test("o aviso fica 60 ms por caractere, entre 4 e 15 s, e um novo recomeça a contagem", async () => {
  const p = await abrir({ relogio: Date.UTC(2026, 11, 17, 15, 0, 0) });
  const aviso = p.locator("#aviso");
  for (const [n, ms] of [
    [30, 4000],
    [100, 6000],
    [300, 15000],
  ]) {
    const t = "é".repeat(n);
    await p.evaluate((x) => avisar(x), t);
    assert.equal(await aviso.textContent(), t);
    await p.clock.runFor(ms - 1);
    assert.equal(await aviso.isVisible(), true, `${n} caracteres ainda à vista em ${ms - 1} ms`);
    await p.clock.runFor(1);
    assert.equal(await aviso.isVisible(), false, `${n} caracteres somem em ${ms} ms`);
  }
  await p.evaluate(() => avisar("primeiro aviso"));
  await p.clock.runFor(3000);
  await p.evaluate(() => avisar("segundo aviso"));
  await p.clock.runFor(3000);
  assert.equal(await aviso.textContent(), "segundo aviso");
  assert.equal(await aviso.isVisible(), true);
  await p.clock.runFor(1000);
  assert.equal(await aviso.isVisible(), false);
  await p.evaluate(() => avisar(""));
  assert.equal(await aviso.isVisible(), false);
  await fechar(p);
});

test("o aviso do primeiro estado não aparece; os de números novos e não vazios aparecem", async () => {
  const p = await abrir({ papel: "tecnico", estado: estadoTecnico({ aviso: "aviso antigo", aviso_num: 4 }) });
  await p.getByText("Todos os dispositivos").waitFor();
  const aviso = p.locator("#aviso");
  assert.equal(await aviso.isVisible(), false);
  await emitir(p, "estado", estadoTecnico({ aviso: "aviso antigo", aviso_num: 4 }));
  assert.equal(await aviso.isVisible(), false);
  await emitir(p, "estado", estadoTecnico({ aviso: "", aviso_num: 5 }));
  assert.equal(await aviso.isVisible(), false);
  await emitir(p, "estado", estadoTecnico({ aviso: "Cliente saiu", aviso_num: 6 }));
  assert.equal(await aviso.textContent(), "Cliente saiu");
  assert.equal(await aviso.isVisible(), true);
  await fechar(p);
});

test("frase, textoFaltam e plural", async () => {
  const p = await abrir({ relogio: Date.UTC(2026, 11, 17, 15, 0, 0) });
  const frases = await p.evaluate(() =>
    ["senha incorreta", "  já terminou!  ", "aguarde…", "", "   ", "Pronto?", "x"].map(frase),
  );
  assert.deepEqual(frases, ["Senha incorreta.", "Já terminou!", "Aguarde…", "", "", "Pronto?", "X."]);
  // Segundos que faltam contados pelo relógio do servidor (local + ajuste).
  const casos = [
    [90, "faltam 90 s"],
    [125, "faltam 3 min"],
    [3600, "faltam 1 h"],
    [3661, "faltam 1 h 2 min"],
    [0.4, "falta 1 s"],
    [1.5, "faltam 2 s"],
    [119, "faltam 119 s"],
    [120, "faltam 2 min"],
    [7200, "faltam 2 h"],
    [0, "acabando"],
    [-30, "acabando"],
  ];
  for (const ajuste of [0, 600000]) {
    await p.evaluate((a) => (estado.ajuste_relogio_ms = a), ajuste);
    const textos = await p.evaluate(
      ([cs, a]) => cs.map(([s]) => textoFaltam(new Date(Date.now() + a + s * 1000).toISOString())),
      [casos, ajuste],
    );
    assert.deepEqual(textos, casos.map((c) => c[1]), `ajuste ${ajuste}`);
  }
  // Frações além de milésimos, como o agente manda.
  await p.evaluate(() => (estado.ajuste_relogio_ms = 0));
  assert.equal(await p.evaluate(() => textoFaltam(new Date(Date.now() + 90000).toISOString().replace("Z", "123456Z"))), "faltam 90 s");
  assert.deepEqual(await p.evaluate(() => [plural(1, "nó", "nós"), plural(0, "nó", "nós"), plural(3, "nó", "nós")]), ["1 nó", "0 nós", "3 nós"]);
  await fechar(p);
});

test("login: erro novo só troca a linha de erro e o que foi digitado fica", async () => {
  const p = await abrir({
    papel: "tecnico",
    estado: estadoTecnico({ conectado: false, precisa_credencial: true, erro: "credencial recusada", conta: null }),
    respostas: { ServidorAtual: "wss://suporte.exemplo:8443/ws" },
  });
  const email = p.getByLabel("E-mail");
  await email.waitFor();
  assert.equal(await p.evaluate(() => document.activeElement.name), "email");
  assert.equal(await texto(p, ".erro-form"), "Credencial recusada.");
  await email.fill("ana@exemplo.com.br");
  await p.getByLabel("Senha").fill("segredo-1");
  const formAntes = await p.locator("form").elementHandle();
  await emitir(p, "estado", estadoTecnico({ conectado: false, precisa_credencial: true, erro: "bloqueado por 15 min", conta: null, aviso_num: 1 }));
  assert.equal(await texto(p, ".erro-form"), "Bloqueado por 15 min.");
  assert.equal(await email.inputValue(), "ana@exemplo.com.br");
  assert.equal(await p.getByLabel("Senha").inputValue(), "segredo-1");
  assert.equal(await formAntes.evaluate((f) => f.isConnected), true);
  // Um estado sem erro não apaga a linha (só a recusa escreve nela).
  await emitir(p, "estado", estadoTecnico({ conectado: false, precisa_credencial: true, erro: "", conta: null }));
  assert.equal(await texto(p, ".erro-form"), "Bloqueado por 15 min.");
  assert.equal(await formAntes.evaluate((f) => f.isConnected), true);
  await fechar(p);
});

test("login: envia servidor, e-mail e senha; a resposta vai à linha de erro como frase", async () => {
  const casos = [
    { embutido: false, servidor: "", aberto: true, digitar: "127.0.0.1:7300", esperado: "127.0.0.1:7300" },
    { embutido: false, servidor: "wss://s.exemplo/ws", aberto: false, digitar: null, esperado: "wss://s.exemplo/ws" },
    { embutido: true, servidor: "wss://s.exemplo/ws", aberto: null, digitar: null, esperado: "" },
  ];
  for (const c of casos) {
    const p = await abrir({
      papel: "tecnico",
      estado: estadoTecnico({ conectado: false, precisa_credencial: true, conta: null }),
      respostas: { ServidorAtual: c.servidor, ServidorEmbutido: c.embutido, Entrar: "e-mail ou senha incorretos" },
    });
    await p.getByLabel("E-mail").fill("ana@exemplo.com.br");
    await p.getByLabel("Senha").fill("s3nha");
    const secao = p.locator("details.servidor");
    if (c.aberto === null) {
      assert.equal(await secao.count(), 0, "servidor embutido esconde o campo");
    } else {
      assert.equal(await secao.evaluate((d) => d.open), c.aberto);
      if (!c.aberto) await p.getByText("Servidor (teste)").click();
      const campo = p.getByLabel("Endereço do servidor");
      assert.equal(await campo.inputValue(), c.servidor);
      assert.equal(await campo.getAttribute("placeholder"), "ws://127.0.0.1:7300/ws");
      if (c.digitar !== null) await campo.fill(c.digitar);
    }
    await p.getByRole("button", { name: "Entrar" }).click();
    await p.getByText("E-mail ou senha incorretos.").waitFor();
    assert.deepEqual(await chamadas(p, "Entrar"), [[c.esperado, "ana@exemplo.com.br", "s3nha"]]);
    assert.equal(await p.getByRole("button", { name: "Entrar" }).isEnabled(), true);
    await fechar(p);
  }
});

test("um desenho que termina depois de outro mais novo é descartado", async () => {
  const p = await abrir({
    papel: "tecnico",
    estado: estadoTecnico({ conectado: false, precisa_credencial: true, conta: null }),
    respostas: { ServidorAtual: { segurar: true } },
  });
  // O login espera ServidorAtual; nesse meio tempo a credencial foi aceita.
  await emitir(p, "estado", estadoTecnico());
  await p.getByText("Todos os dispositivos").waitFor();
  assert.equal(await soltar(p, "ServidorAtual", ""), true);
  await p.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
  assert.deepEqual(await telaVisivel(p), ["tecnico"]);
  // Dois estados seguidos enquanto o login monta: só o último desenho fica.
  await emitir(p, "estado", estadoTecnico({ conectado: false, precisa_credencial: true, conta: null, erro: "sessao expirada" }));
  await p.evaluate(() => forcarDesenho());
  assert.equal(await soltar(p, "ServidorAtual", "wss://velho/ws"), true);
  await p.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
  assert.equal(await p.locator("form").count(), 0, "o primeiro login não entra");
  assert.equal(await soltar(p, "ServidorAtual", "wss://novo/ws"), true);
  await p.getByText("Esqueci minha senha").waitFor();
  assert.equal(await p.locator("form").count(), 1);
  assert.equal(await p.locator('input[name="servidor"]').inputValue(), "wss://novo/ws");
  assert.equal(await texto(p, ".erro-form"), "Sessao expirada.");
  await fechar(p);
});

test("nota do tempo pago no login: singular, plural e sumida", async () => {
  const agora = Date.now();
  const ate = new Date(agora + 30 * 60000).toISOString();
  const meu = (id) => ({ id, nome: id, classe: "Ports", bloqueado: false, em_uso_por: "tec-1", pago_ate: ate });
  const cliente = (n) => ({ id: "c1", nome: "PC", papel: "cliente", modo: "", online: true, ultimo_contato: "", dispositivos: n });
  const base = { conectado: false, precisa_credencial: true, conta: null, uso_ate: ate };
  const p = await abrir({ papel: "tecnico", estado: estadoTecnico({ ...base, nos: [cliente([meu("a")])] }) });
  const nota = p.locator(".nota-uso");
  await nota.waitFor();
  const hora = await p.evaluate((x) => horaLocal(x), ate);
  assert.match(
    await texto(p, ".nota-uso"),
    new RegExp(`^O aparelho em uso continua conectado até as ${hora} \\(fim do tempo pago, faltam (30|29) min\\) e não renova\\. Entre de novo para voltar a usar o programa\\.$`),
  );
  await emitir(p, "estado", estadoTecnico({ ...base, nos: [cliente([meu("a"), meu("b")])] }));
  assert.match(await texto(p, ".nota-uso"), /^Os aparelhos em uso continuam conectados até as .* e não renovam\. Entre de novo/);
  await emitir(p, "estado", estadoTecnico({ ...base, uso_ate: undefined }));
  assert.equal(await nota.isVisible(), false);
  await fechar(p);
});

test("driver: aviso com caixa que libera o botão, erro fica na tela, sucesso relê e segue", async () => {
  const falta = { driver: "usbip-win2", instalado: false, ativo: false, pronto: false, reiniciar: false, aviso: "VMware 17 encontrado" };
  const p = await abrir({
    papel: "tecnico",
    estado: estadoTecnico(),
    respostas: { EstadoDriver: falta, InstalarDriver: { fila: ["O instalador não foi encontrado.", ""] } },
  });
  await p.getByText("Falta instalar um driver").waitFor();
  assert.equal(await texto(p, ".aviso-driver"), "⚠ VMware 17 encontrado");
  const instalar = p.getByRole("button", { name: "Instalar driver" });
  const caixa = p.getByLabel("Já atualizei / quero instalar mesmo assim");
  assert.equal(await instalar.isEnabled(), false);
  await caixa.check();
  assert.equal(await instalar.isEnabled(), true);
  await caixa.uncheck();
  assert.equal(await instalar.isEnabled(), false);
  await caixa.check();
  await instalar.click();
  await p.getByText("O instalador não foi encontrado.").waitFor();
  assert.equal(await p.getByText("Falta instalar um driver").isVisible(), true);
  // Um estado novo não redesenha a tela do driver (a caixa marcada fica).
  await emitir(p, "estado", estadoTecnico({ aviso_num: 1 }));
  assert.equal(await caixa.isChecked(), true);
  await trocarResposta(p, "EstadoDriver", { ...falta, aviso: undefined, instalado: true, ativo: false, reiniciar: true });
  await instalar.click();
  await p.getByText("Reinicie o computador").waitFor();
  assert.equal(
    await texto(p, ".cartao-login .texto"),
    "O driver (usbip-win2) está instalado, mas o Windows só passa a usá-lo depois de reiniciar.",
  );
  await trocarResposta(p, "ReiniciarPC", "Encerre os atendimentos em andamento antes de reiniciar.");
  await p.getByRole("button", { name: "Reiniciar agora" }).click();
  await p.getByText("Encerre os atendimentos em andamento antes de reiniciar.").waitFor();
  await trocarResposta(p, "ReiniciarPC", "");
  await p.getByRole("button", { name: "Reiniciar agora" }).click();
  await p.locator("#aviso", { hasText: "O computador vai reiniciar em 10 segundos" }).waitFor();
  await p.getByRole("button", { name: "Depois" }).click();
  await p.getByText("Todos os dispositivos").waitFor();
  assert.equal((await chamadas(p, "InstalarDriver")).length, 2);
  await fechar(p);
});

test("trocar de papel pergunta na janela da página; Cancelar e Esc não trocam", async () => {
  const p = await abrir({ papel: "tecnico", estado: estadoTecnico({ precisa_credencial: true, conectado: false, conta: null }) });
  const link = p.getByRole("button", { name: "Sou cliente (tenho um código de atendimento)" });
  let dialogoDoNavegador = false;
  p.on("dialog", () => (dialogoDoNavegador = true));
  const dlg = p.locator("#dlg-confirmar");
  await link.click();
  assert.equal(await texto(p, "#dlg-confirmar h2"), "Usar como cliente?");
  assert.equal(
    await texto(p, "#dlg-confirmar .texto-confirmar"),
    "Este computador passa a funcionar como cliente (compartilha aparelhos com um técnico, usando um código de atendimento).",
  );
  await dlg.getByRole("button", { name: "Cancelar" }).click();
  assert.equal(await dlg.isVisible(), false);
  await link.click();
  await p.keyboard.press("Escape");
  assert.equal(await dlg.isVisible(), false);
  await p.evaluate(() => new Promise((ok) => setTimeout(ok, 50)));
  assert.deepEqual(await chamadas(p, "EscolherPapel"), []);
  await link.click();
  await dlg.getByRole("button", { name: "Trocar" }).click();
  await p.getByText("Conectar ao técnico").waitFor();
  assert.deepEqual(await chamadas(p, "EscolherPapel"), [["cliente"]]);
  assert.equal(await p.title(), "Tavrel - Atendimento");
  assert.equal(dialogoDoNavegador, false);
  await fechar(p);
});

test("atualização: barra, tela de progresso e erro mostrado uma vez", async () => {
  const p = await abrir({
    papel: "tecnico",
    estado: estadoTecnico(),
    respostas: {
      Atualizacao: { fase: "disponivel", versao: "0.2.0", progresso: 0, erro: "", atual: "0.1.0" },
      AtualizarAgora: "encerre os atendimentos em andamento antes de atualizar",
    },
  });
  const barra = p.locator("#barra-atualizacao");
  const tela = p.locator("#atualizando");
  await barra.getByText("Nova versão 0.2.0 disponível.").waitFor();
  await barra.getByRole("button", { name: "Atualizar agora" }).click();
  await p.locator("#aviso", { hasText: "encerre os atendimentos em andamento antes de atualizar" }).waitFor();
  await emitir(p, "atualizacao", { fase: "baixando", versao: "0.2.0", progresso: 0.424, erro: "", atual: "0.1.0" });
  assert.equal(await barra.isVisible(), false);
  assert.equal(await texto(p, "#atualizando h2"), "Atualizando para a versão 0.2.0…");
  assert.equal(await texto(p, "#atualizando .linha-atualizacao"), "Baixando… 42%");
  assert.equal(await p.locator(".preenchido").evaluate((e) => e.style.width), "42%");
  await emitir(p, "atualizacao", { fase: "instalando", versao: "0.2.0", progresso: 1, erro: "", atual: "0.1.0" });
  assert.equal(await texto(p, "#atualizando .linha-atualizacao"), "Instalando. O programa vai reabrir sozinho.");
  assert.equal(await p.locator(".preenchido").evaluate((e) => e.style.width), "100%");
  const erro = { fase: "erro", versao: "0.2.0", progresso: 0, erro: "Não foi possível atualizar para a versão 0.2.0: assinatura inválida", atual: "0.1.0" };
  await emitir(p, "atualizacao", erro);
  assert.equal(await tela.isVisible(), false);
  assert.equal(await barra.isVisible(), false);
  assert.equal(await texto(p, "#aviso"), erro.erro);
  await p.evaluate(() => avisar("outra coisa"));
  await emitir(p, "atualizacao", erro);
  assert.equal(await texto(p, "#aviso"), "outra coisa", "o mesmo erro não volta");
  await emitir(p, "atualizacao", { ...erro, erro: "Não foi possível atualizar para a versão 0.2.0: tempo esgotado" });
  assert.equal(await texto(p, "#aviso"), "Não foi possível atualizar para a versão 0.2.0: tempo esgotado");
  await emitir(p, "atualizacao", { fase: "", versao: "", progresso: 0, erro: "", atual: "0.1.0" });
  assert.equal(await tela.isVisible(), false);
  assert.equal(await barra.isVisible(), false);
  assert.deepEqual(p.erros, []);
  await fechar(p);
});

test("os links abrem o site por https, com TAVREL_SITE quando definido", async () => {
  for (const [site, esperado] of [
    [undefined, "https://tavrel.com.br/recuperar-senha"],
    ["site.teste:8080", "https://site.teste:8080/recuperar-senha"],
  ]) {
    const p = await abrir({ papel: "tecnico", estado: estadoTecnico({ precisa_credencial: true, conta: null }), site });
    await p.getByRole("button", { name: "Esqueci minha senha" }).click();
    await p.waitForFunction(() => window.__falso.urls.length > 0);
    assert.deepEqual(await falso(p, "urls"), [esperado]);
    await fechar(p);
  }
});
