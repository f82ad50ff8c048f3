#!/usr/bin/env bash
# A API de contas com o curl (cliente HTTP de verdade) sobre TLS 1.3 com --cacert.
# Com TAVREL_TESTE_BANCO=postgres, o banco é um banco novo no PostgreSQL de TAVREL_TESTE_POSTGRES.
set -euo pipefail
bin="$1"
pasta="$(mktemp -d)"
pid=""
pg=""
limpar() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [ -n "$pg" ] && psql -q "$TAVREL_TESTE_POSTGRES" -c "DROP DATABASE $pg WITH (FORCE)" || true
  rm -rf "$pasta"
}
trap limpar EXIT
falha() { echo "FALHOU: $*"; [ -f "$pasta/log" ] && cat "$pasta/log"; exit 1; }

banco="$pasta/b.db"
if [ "${TAVREL_TESTE_BANCO:-}" = postgres ]; then
  if [ -z "${TAVREL_TESTE_POSTGRES:-}" ]; then
    echo "sem TAVREL_TESTE_POSTGRES: rode pelo ctest (fixture postgres); o PostgreSQL esta instalado?"
    exit 0
  fi
  nome="tavrel_curl_$(basename "$pasta" | tr -dc 'a-zA-Z0-9' | tr 'A-Z' 'a-z')"
  psql -q "$TAVREL_TESTE_POSTGRES" -c "CREATE DATABASE $nome" || falha "CREATE DATABASE"
  pg="$nome"
  sep='?'
  [[ "$TAVREL_TESTE_POSTGRES" == *'?'* ]] && sep='&'
  banco="$TAVREL_TESTE_POSTGRES${sep}dbname=$nome"
fi

"$bin" --help | grep -q 'certificado CERT CHAVE' || falha "--help"

digest="$("$bin" certificado "$pasta/cert.pem" "$pasta/chave.pem" localhost)"
[[ "$digest" =~ ^[0-9a-f]{64}$ ]] || falha "digest invalido: $digest"
calculado="$(openssl x509 -in "$pasta/cert.pem" -outform DER | sha256sum | cut -d' ' -f1)"
[ "$calculado" = "$digest" ] || falha "digest difere do DER: $digest $calculado"
[ "$(stat -c %a "$pasta/chave.pem")" = 600 ] || falha "chave sem permissao 0600"
[ "$("$bin" digest "$pasta/cert.pem")" = "$digest" ] || falha "subcomando digest"

echo 'senha-forte-1' | "$bin" criar-conta tec@exemplo.com --banco "$banco" >/dev/null
if [ -n "$pg" ]; then
  [ "$(psql -Atq "$banco" -c 'SELECT email FROM contas')" = tec@exemplo.com ] || falha "conta fora do PostgreSQL"
fi

"$bin" --banco "$banco" --certificado "$pasta/cert.pem" --chave "$pasta/chave.pem" \
  --escutar 127.0.0.1:0 --anunciar "$pasta/portas" --max-tentativas 3 --log "$pasta/log" &
pid=$!
for _ in $(seq 100); do [ -s "$pasta/portas" ] && break; sleep 0.1; done
porta="$(awk '$1=="tls"{print $2}' "$pasta/portas")"
[ -n "$porta" ] || falha "porta nao anunciada"
base="https://localhost:$porta"
c=(curl -sS --cacert "$pasta/cert.pem" --max-time 20)

resposta="$("${c[@]}" -X POST -H 'Content-Type: application/json' \
  -d '{"email":"tec@exemplo.com","senha":"senha-forte-1"}' "$base/api/entrar")"
token="$(echo "$resposta" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)"
[ "${#token}" = 64 ] || falha "login sem token: $resposta"
echo "$resposta" | grep -q '"email":"tec@exemplo.com"' || falha "login sem conta: $resposta"

status="$("${c[@]}" -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" "$base/api/sair")"
[ "$status" = 204 ] || falha "sair deu $status"
status="$("${c[@]}" -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" "$base/api/sair")"
[ "$status" = 401 ] || falha "sair de novo deu $status"

# Só TLS 1.3: um cliente limitado a 1.2 não conecta.
if curl -sS --cacert "$pasta/cert.pem" --tls-max 1.2 -o /dev/null "$base/api/entrar" 2>/dev/null; then
  falha "aceitou TLS 1.2"
fi

for i in 1 2 3; do
  status="$("${c[@]}" -o /dev/null -w '%{http_code}' -X POST -d '{"email":"tec@exemplo.com","senha":"errada"}' "$base/api/entrar")"
  [ "$status" = 401 ] || falha "senha errada $i deu $status"
done
corpo="$("${c[@]}" -w ' %{http_code}' -X POST -d '{"email":"tec@exemplo.com","senha":"senha-forte-1"}' "$base/api/entrar")"
[[ "$corpo" == *" 429" ]] || falha "esperava 429: $corpo"
[[ "$corpo" == *'"erro":"Muitas tentativas'* ]] || falha "429 sem texto: $corpo"
echo ok
