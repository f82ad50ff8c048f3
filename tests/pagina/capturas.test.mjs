// Capturas das telas principais nos tamanhos de janela de cada papel, para olhar o tema.
// Cada uma confere também que o fundo é o escuro do tema e que a tela não está vazia.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CLIENTE, TECNICO, abrir, capturar, dispositivo, estadoCliente, estadoTecnico, estadoVazio, fechar, usarNavegador } from "./apoio.mjs";

usarNavegador();

const T0 = Date.UTC(2026, 11, 17, 15, 0, 0);
const daqui = (s) => new Date(T0 + s * 1000).toISOString();

const clienteComAparelhos = (mais = {}) => ({
  id: "cli-1",
  nome: "PC-LOJA",
  papel: "cliente",
  modo: "",
  online: true,
  ultimo_contato: "",
  dispositivos: [
    dispositivo({ id: "serial", nome: "Conversor USB-Serial", descricao: "Porta serial USB", firmware: "bcdDevice 2.10", recomendacao: "versão conhecida" }),
    dispositivo({ id: "leitor", nome: "Leitor de cartão", descricao: "Dispositivo HID", classe: "HIDClass", vid: "1209", pid: "7A03", em_uso_por: "tec-1", pago_ate: daqui(540) }),
    dispositivo({ id: "cam", nome: "Câmera do balcão", descricao: "Câmera USB", classe: "Image", vid: "046D", pid: "0825", em_uso_por: "tec-9", em_uso_por_nome: "NOTE-JOAO" }),
  ],
  ...mais,
});

const telas = [
  { nome: "escolha", papel: "", estado: estadoVazio(), tamanho: CLIENTE, espera: "Sou técnico" },
  {
    nome: "login",
    papel: "tecnico",
    estado: estadoTecnico({ conectado: false, precisa_credencial: true, erro: "e-mail ou senha incorretos", conta: null }),
    tamanho: TECNICO,
    espera: "Esqueci minha senha",
  },
  {
    nome: "tecnico",
    papel: "tecnico",
    estado: estadoTecnico({
      saldo: { cobra: true, conexoes: 4, aparelhos: 2, plano: "Profissional" },
      latencias: { "cli-1|leitor": 64 },
      nos: [
        estadoTecnico().nos[0],
        clienteComAparelhos(),
        { id: "cli-2", nome: "SERVIDOR-FIXO", papel: "cliente", modo: "servico", online: true, ultimo_contato: "", dispositivos: [dispositivo({ id: "bt", nome: "Adaptador Bluetooth", classe: "Bluetooth", descricao: "Rádio Bluetooth" })] },
        { id: "cli-3", nome: "PC-CASA", papel: "cliente", modo: "", online: false, ultimo_contato: "2026-12-16T21:40:00Z", dispositivos: [] },
      ],
    }),
    tamanho: TECNICO,
    espera: "Todos os dispositivos",
  },
  { nome: "cliente-codigo", papel: "cliente", estado: estadoCliente({ conectado: false, precisa_credencial: true }), tamanho: CLIENTE, espera: "Conectar ao técnico" },
  {
    nome: "cliente-atendimento",
    papel: "cliente",
    estado: estadoCliente({
      latencias: { "cli-1|leitor": 48 },
      nos: [
        clienteComAparelhos({
          dispositivos: [
            dispositivo({ id: "serial", nome: "Conversor USB-Serial", descricao: "Porta serial USB" }),
            dispositivo({ id: "leitor", nome: "Leitor de cartão", descricao: "Dispositivo HID", classe: "HIDClass", em_uso_por: "tec-1", em_uso_por_nome: "NOTE-TECNICO" }),
            dispositivo({ id: "kbd", nome: "Teclado", descricao: "Teclado USB", classe: "keyboard", bloqueado: true }),
          ],
        }),
      ],
    }),
    tamanho: CLIENTE,
    espera: "Dispositivos deste PC",
  },
  {
    nome: "dialogo-conta",
    papel: "tecnico",
    estado: estadoTecnico({ saldo: { cobra: true, conexoes: 12, aparelhos: 2, plano: "Profissional" } }),
    tamanho: TECNICO,
    espera: "Todos os dispositivos",
    depois: async (p) => {
      await p.getByRole("button", { name: "Minha conta" }).click();
      await p.locator("#dlg").getByRole("heading", { name: "Minha conta" }).waitFor();
    },
  },
  {
    nome: "confirmar-encerrar",
    papel: "tecnico",
    estado: estadoTecnico({ nos: [estadoTecnico().nos[0], clienteComAparelhos()] }),
    tamanho: TECNICO,
    espera: "Todos os dispositivos",
    depois: async (p) => {
      await p.getByRole("button", { name: "Encerrar atendimento" }).click();
      await p.locator("#dlg-confirmar h2").waitFor();
    },
  },
  {
    nome: "atualizando",
    papel: "cliente",
    estado: estadoCliente(),
    tamanho: CLIENTE,
    respostas: { Atualizacao: { fase: "baixando", versao: "0.2.0", progresso: 0.37, erro: "", atual: "0.1.0" } },
    espera: "Baixando… 37%",
  },
];

test("capturas das telas principais", async () => {
  for (const t of telas) {
    const p = await abrir({ papel: t.papel, estado: t.estado, tamanho: t.tamanho, respostas: t.respostas, relogio: T0 - 60000 });
    await p.clock.pauseAt(T0);
    await p.evaluate(() => forcarDesenho());
    await p.getByText(t.espera).first().waitFor();
    if (t.depois) await t.depois(p);
    // Sem o cursor piscando e sem animação no meio da captura.
    await p.evaluate(() => document.activeElement && document.activeElement.blur());
    await p.clock.runFor(300);
    await capturar(p, `${t.nome}-${t.tamanho.width}x${t.tamanho.height}`);
    assert.equal(await p.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(11, 11, 12)", t.nome);
    assert.ok((await p.locator("body").innerText()).trim().length > 40, t.nome);
    assert.deepEqual(p.erros, [], t.nome);
    await fechar(p);
  }
});
