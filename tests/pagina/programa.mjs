// O programa de verdade (tavrel --navegador) com o servidor de retransmissão local e aparelhos
// simulados, usado pelo Chromium através da ponte real: o técnico entra, o cliente digita o
// código, o técnico conecta a serial simulada, vê a latência e desconecta; o cliente bloqueia
// um aparelho. Também confere as recusas da ponte e o fim normal no log de execução.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const aqui = path.dirname(fileURLToPath(import.meta.url));
const raiz = path.resolve(aqui, "../..");
const bin = process.env.TAVREL_BIN || path.join(raiz, "build/default/bin");
const capturas = process.env.TAVREL_CAPTURAS || path.join(raiz, "build/default/capturas");

const pasta = mkdtempSync(path.join(tmpdir(), "tavrel-programa-"));
const email = "tecnico@teste.local";
const senha = "senha-do-teste-123";
const processos = [];
let navegador, servidor;

function esperarArquivo(arquivo, ms = 10000) {
  const fim = Date.now() + ms;
  return new Promise((ok, falha) => {
    const ver = () => {
      if (existsSync(arquivo) && readFileSync(arquivo, "utf8").trim()) return ok(readFileSync(arquivo, "utf8"));
      if (Date.now() > fim) return falha(new Error("nao apareceu: " + arquivo));
      setTimeout(ver, 50);
    };
    ver();
  });
}

// O programa num papel, com a sua pasta de configurações; devolve o processo e o endereço da
// página (a primeira linha da saída).
function programa(papel) {
  const config = path.join(pasta, papel);
  const p = spawn(path.join(bin, "tavrel"), ["--" + papel, "--navegador"], {
    env: {
      ...process.env,
      XDG_CONFIG_HOME: config,
      TAVREL_JANELA_SEM_NAVEGADOR: "1",
      TAVREL_USB_SIMULADO: "1",
      TAVREL_VHCI: path.join(pasta, "vhci"),
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  processos.push(p);
  const url = new Promise((ok, falha) => {
    let saida = "";
    p.stdout.on("data", (d) => {
      saida += d;
      const linha = saida.split("\n").find((l) => l.startsWith("http://127.0.0.1:"));
      if (linha) ok(linha.trim());
    });
    p.on("exit", (c) => falha(new Error(`tavrel --${papel} saiu com ${c}`)));
  });
  return { p, url, log: path.join(config, "Tavrel", `programa-tavrel-${papel}.log`) };
}

// Esta máquina não tem os drivers de verdade: a tela do driver aparece e "Depois" segue sem ele.
async function depoisDoDriver(pagina) {
  const depois = pagina.getByText("Depois", { exact: true });
  const seguir = pagina.getByRole("button", { name: /^(Entrar|Conectar ao técnico)$/ });
  await depois.or(seguir).first().waitFor({ timeout: 20000 });
  if (await depois.isVisible()) await depois.click();
}

function terminar(p) {
  return new Promise((ok) => {
    if (p.exitCode !== null) return ok(p.exitCode);
    p.on("exit", (c) => ok(c));
    p.kill("SIGTERM");
  });
}

before(async () => {
  mkdirSync(capturas, { recursive: true });
  const srv = path.join(bin, "tavrel-servidor");
  const banco = path.join(pasta, "db");
  execFileSync(srv, ["criar-conta", email, senha, "--banco", banco]);
  execFileSync(srv, ["conexoes", email, "5", "--banco", banco]);
  const portas = path.join(pasta, "portas");
  servidor = spawn(srv, ["--dev-sem-tls", "127.0.0.1:0", "--banco", banco, "--diagnosticos",
    path.join(pasta, "diag"), "--anunciar", portas], { stdio: "ignore" });
  processos.push(servidor);
  const porta = (await esperarArquivo(portas)).match(/^ws (\d+)/m)[1];
  process.env.TAVREL_TESTE_SERVIDOR = `ws://127.0.0.1:${porta}/ws`;
  // O cliente já tem o servidor gravado (esta compilação não embute nenhum).
  mkdirSync(path.join(pasta, "cliente", "Tavrel"), { recursive: true });
  writeFileSync(path.join(pasta, "cliente", "Tavrel", "cliente.json"),
    JSON.stringify({ servidor: process.env.TAVREL_TESTE_SERVIDOR }));
  navegador = await chromium.launch({
    executablePath: process.env.TAVREL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await navegador?.close();
  for (const p of processos) if (p.exitCode === null) p.kill("SIGKILL");
  if (!process.env.TAVREL_MANTER) rmSync(pasta, { recursive: true, force: true });
});

test("técnico e cliente pela ponte real: entrar, código, conectar, latência, desconectar, bloquear", async () => {
  const tec = programa("tecnico");
  const urlTec = await tec.url;

  // A ponte recusa quem não é a página do programa.
  const base = new URL(urlTec);
  const semToken = `${base.origin}/index.html`;
  assert.equal((await fetch(semToken)).status, 403);
  assert.equal((await fetch(urlTec.replace(/\/[0-9a-f]{32}\//, "/" + "0".repeat(32) + "/"))).status, 403);
  assert.equal((await fetch(urlTec)).status, 200);

  const ctxTec = await navegador.newContext({ viewport: { width: 560, height: 780 } });
  const pTec = await ctxTec.newPage();
  await pTec.goto(urlTec);
  await depoisDoDriver(pTec);
  await pTec.getByRole("button", { name: "Entrar" }).waitFor();
  await pTec.screenshot({ path: path.join(capturas, "programa-login.png") });
  await pTec.getByLabel("E-mail").fill(email);
  await pTec.getByLabel("Senha").fill(senha);
  await pTec.getByLabel("Endereço do servidor").fill(process.env.TAVREL_TESTE_SERVIDOR);
  await pTec.getByRole("button", { name: "Entrar" }).click();
  const codigo = pTec.locator("button.codigo, .codigo-cliente button, button[title='Clique para copiar']").first();
  await codigo.waitFor({ timeout: 20000 });
  const textoCodigo = (await codigo.textContent()).trim();
  assert.match(textoCodigo, /\S{4,}/);

  const cli = programa("cliente");
  const ctxCli = await navegador.newContext({ viewport: { width: 480, height: 620 } });
  const pCli = await ctxCli.newPage();
  await pCli.goto(await cli.url);
  await depoisDoDriver(pCli);
  await pCli.getByRole("button", { name: "Conectar ao técnico" }).waitFor();
  await pCli.getByLabel("Código de atendimento (o técnico passa para você)").fill(textoCodigo);
  await pCli.getByRole("button", { name: "Conectar ao técnico" }).click();

  // O técnico vê a serial simulada do cliente e conecta.
  // O PC do cliente (o do técnico, "este PC", também tem aparelhos simulados).
  const noCliente = pTec.locator(".no").filter({ hasNot: pTec.locator(".proprio") });
  const serial = noCliente.locator(".dispositivo", { hasText: "Tavrel Serial Simulada" });
  await serial.getByRole("button", { name: "Conectar" }).click({ timeout: 20000 });
  await serial.getByText("Conectado a este PC").waitFor({ timeout: 30000 });
  await pTec.screenshot({ path: path.join(capturas, "programa-tecnico-conectado.png") });
  // A latência medida pelo túnel chega no estado e a linha do aparelho mostra o selo dela (no
  // loopback ela pode arredondar para 0 ms, e 0 não mostra selo). Estado e tela lidos juntos.
  const latencia = () => pTec.evaluate(() => {
    const outro = estado.nos.find((n) => n.id !== estado.meu_id);
    const d = outro && outro.dispositivos.find((x) => x.nome === "Tavrel Serial Simulada");
    const linha = [...document.querySelectorAll(".no:not(:has(.proprio)) .dispositivo")]
      .find((e) => e.textContent.includes("Tavrel Serial Simulada"));
    return { ms: d && (estado.latencias || {})[outro.id + "|" + d.id], selo: linha?.querySelector(".ping")?.textContent ?? null };
  });
  const fim = Date.now() + 40000;
  let lida = await latencia();
  while (typeof lida.ms !== "number" && Date.now() < fim) {
    await new Promise((ok) => setTimeout(ok, 200));
    lida = await latencia();
  }
  assert.equal(typeof lida.ms, "number", "sem latência no estado");
  assert.equal(lida.selo, lida.ms > 0 ? `⏱ ${lida.ms} ms` : null);
  await pTec.screenshot({ path: path.join(capturas, "programa-tecnico-em-uso.png") });

  // Com a sessão ativa, a troca de papel é recusada com o texto do programa.
  assert.equal(await pTec.evaluate(() => App.EscolherPapel("cliente")),
    "Encerre os atendimentos em andamento antes de trocar.");

  await serial.getByRole("button", { name: "Desconectar" }).click();
  await serial.getByText(/^Disponível para conexão/).waitFor({ timeout: 30000 });

  // O cliente bloqueia um aparelho seu.
  await pCli.screenshot({ path: path.join(capturas, "programa-cliente.png") });
  const teclado = pCli.locator(".dispositivo", { hasText: "Tavrel Laco Simulado" });
  await teclado.getByRole("button", { name: "Bloquear" }).click();
  await teclado.getByText(/Bloqueado/).waitFor({ timeout: 10000 });

  assert.equal(await terminar(cli.p), 0);
  assert.equal(await terminar(tec.p), 0);
  for (const log of [tec.log, cli.log])
    assert.match(readFileSync(log, "utf8"), /== fechado normalmente\n?$/);
});
