// Ajuste do alocador para programas que passam transferências USB de dezenas de KiB.
#pragma once

namespace tavrel {

// Chamar no começo de main. Com a glibc, cada free de um bloco de 64 KiB no topo da arena de
// uma tarefa devolvia as páginas ao sistema (madvise) e a alocação seguinte as tocava de novo:
// com transferências de 64 KiB, o agente do cliente gastava quatro vezes mais CPU por byte.
// Com este ajuste a arena guarda até alguns MiB livres e só blocos grandes vão para mmap.
// Nos outros alocadores, nada.
void ajustarAlocador();

} // namespace tavrel
