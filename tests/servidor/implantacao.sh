#!/usr/bin/env bash
# Os arquivos de implantação: duas instâncias atrás do HAProxy com o haproxy.cfg entregue,
# /saude pelo balanceador, a parada de uma instância tirando-a da roda sem derrubar o serviço,
# e a unidade do systemd conferida pelo systemd-analyze.
set -euo pipefail
bin="$1"
impl="$(cd "$(dirname "$0")/../../servidor/implantacao" && pwd)"
pasta="$(mktemp -d)"
pids=()
limpar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$pasta"
}
trap limpar EXIT
falha() {
  echo "FALHOU: $*"
  for f in "$pasta"/*.log; do [ -f "$f" ] && { echo "== $f"; tail -20 "$f"; }; done
  exit 1
}
command -v haproxy >/dev/null || { echo "haproxy ausente"; exit 77; }

"$bin" certificado "$pasta/cert.pem" "$pasta/chave.pem" localhost >/dev/null
cat "$pasta/cert.pem" "$pasta/chave.pem" >"$pasta/haproxy.pem"

subir() { # nome: sobe a instância e deixa pid_<nome> e porta_<nome>
  "$bin" --certificado "$pasta/cert.pem" --chave "$pasta/chave.pem" --escutar 127.0.0.1:0 \
    --banco "$pasta/banco.db" --diagnosticos "$pasta/diag-$1" --anunciar "$pasta/$1.portas" \
    --drenar 5 --log "$pasta/$1.log" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  eval "pid_$1=$!"
  for _ in $(seq 100); do [ -s "$pasta/$1.portas" ] && break; sleep 0.05; done
  eval "porta_$1=$(awk '/^tls/ {print $2}' "$pasta/$1.portas" 2>/dev/null)"
}
porta_a="" porta_b=""
subir a
subir b
[ -n "$porta_a" ] && [ -n "$porta_b" ] || falha "instancias nao subiram"

porta_lb="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
TAVREL_ESCUTAR="127.0.0.1:$porta_lb" TAVREL_PEM="$pasta/haproxy.pem" TAVREL_CA="$pasta/cert.pem" \
  TAVREL_NOME=localhost TAVREL_A="127.0.0.1:$porta_a" TAVREL_B="127.0.0.1:$porta_b" \
  haproxy -db -f "$impl/haproxy.cfg" </dev/null >"$pasta/haproxy.log" 2>&1 &
pids+=($!)

pedir() { # caminho -> status HTTP pelo balanceador (000 sem resposta)
  curl -sS --max-time 5 --cacert "$pasta/cert.pem" --resolve "localhost:$porta_lb:127.0.0.1" \
    -o /dev/null -w '%{http_code}' "https://localhost:$porta_lb$1" 2>/dev/null || true
}
# O balanceador só manda para instâncias com /saude respondendo 200.
for _ in $(seq 100); do [ "$(pedir /saude)" = 200 ] && break; sleep 0.1; done
[ "$(pedir /saude)" = 200 ] || falha "/saude pelo haproxy: $(pedir /saude)"
curl -sS --cacert "$pasta/cert.pem" "https://localhost:$porta_a/saude" \
  --resolve "localhost:$porta_a:127.0.0.1" | grep -qx ok || falha "/saude direto na instancia"

# A instância A para: sai limpa e o serviço segue pela B sem nenhum pedido perdido.
kill -TERM "$pid_a"
for _ in $(seq 30); do
  r="$(pedir /saude)"
  [ "$r" = 200 ] || falha "pedido perdido durante a parada de A: '$r'"
  sleep 0.1
done
wait "$pid_a" || falha "instancia A saiu com erro"
grep -q "encerrando" "$pasta/a.log" || falha "A nao registrou a parada"
[ "$(pedir /saude)" = 200 ] || falha "B nao atende sozinha"

if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/local/bin/tavrel-servidor|$bin|" "$impl/tavrel-servidor.service" \
    >"$pasta/tavrel-servidor.service"
  systemd-analyze verify "$pasta/tavrel-servidor.service" >"$pasta/systemd.log" 2>&1 ||
    falha "unidade do systemd: $(cat "$pasta/systemd.log")"
fi
echo "implantacao: ok"
