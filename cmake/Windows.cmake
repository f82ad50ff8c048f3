# Dependências da compilação do Windows (preset mingw), todas de pacotes do Debian:
# - Boost (Asio/Beast), nlohmann-json e {fmt} só como cabeçalhos: uma pasta de links no build
#   expõe essas três árvores, e não /usr/include inteiro (os cabeçalhos da glibc se misturariam);
# - GoogleTest compilado aqui do fonte de /usr/src/googletest;
# - OpenSSL estático do fonte do Debian, compilado uma vez por máquina (scripts/openssl-mingw).

set(TAVREL_CABECALHOS ${CMAKE_BINARY_DIR}/cabecalhos)
file(MAKE_DIRECTORY ${TAVREL_CABECALHOS})
foreach(arvore boost nlohmann fmt)
  if(NOT EXISTS /usr/include/${arvore})
    message(FATAL_ERROR "falta /usr/include/${arvore} (scripts/instalar-dependencias)")
  endif()
  file(CREATE_LINK /usr/include/${arvore} ${TAVREL_CABECALHOS}/${arvore} SYMBOLIC)
endforeach()

# Windows 10 ou mais novo; UTF-16 nas chamadas Win32 (as *W).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)
# Semáforos do libstdc++ pelo sem_t do winpthreads: o semáforo de espera atômica deste
# libstdc++ trava sem futex, e o std::stop_callback espera nele quando é destruído enquanto
# request_stop o executa noutra tarefa (um jthread parado no meio de uma espera ficava preso
# para sempre no join).
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

add_library(tavrel_dep_cabecalhos INTERFACE)
target_include_directories(tavrel_dep_cabecalhos SYSTEM INTERFACE ${TAVREL_CABECALHOS})

add_library(Boost::headers ALIAS tavrel_dep_cabecalhos)
add_library(nlohmann_json::nlohmann_json ALIAS tavrel_dep_cabecalhos)
add_library(tavrel_dep_fmt INTERFACE)
target_link_libraries(tavrel_dep_fmt INTERFACE tavrel_dep_cabecalhos)
target_compile_definitions(tavrel_dep_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tavrel_dep_fmt)

add_library(Threads::Threads INTERFACE IMPORTED)

# OpenSSL: a pasta do cache (ou OPENSSL_ROOT_DIR dado na configuração).
if(NOT OPENSSL_ROOT_DIR)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/openssl-mingw
                  OUTPUT_VARIABLE pasta OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/openssl-mingw falhou")
  endif()
  set(OPENSSL_ROOT_DIR ${pasta} CACHE PATH "OpenSSL compilado para o mingw")
endif()
message(STATUS "OpenSSL do mingw: ${OPENSSL_ROOT_DIR}")
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${OPENSSL_ROOT_DIR}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_ROOT_DIR}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${OPENSSL_ROOT_DIR}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_ROOT_DIR}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# GoogleTest do fonte do Debian.
set(gtest_fonte /usr/src/googletest/googletest)
add_library(tavrel_gtest STATIC ${gtest_fonte}/src/gtest-all.cc)
target_include_directories(tavrel_gtest SYSTEM PUBLIC ${gtest_fonte}/include
                                           PRIVATE ${gtest_fonte})
add_library(tavrel_gtest_main STATIC ${gtest_fonte}/src/gtest_main.cc)
target_link_libraries(tavrel_gtest_main PUBLIC tavrel_gtest)
add_library(GTest::gtest ALIAS tavrel_gtest)
add_library(GTest::gtest_main ALIAS tavrel_gtest_main)

# Os testes rodam no Wine, com um prefixo dentro da pasta de compilação, e com a conferência do
# heap do Wine: a memória solta é preenchida e um free de ponteiro inválido vira aviso, que
# reprova o teste (tavrel_teste). Sem ela, um free duplo corrompe o heap calado e o processo cai
# bem depois, noutro lugar.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all,warn+heap ${CMAKE_SOURCE_DIR}/scripts/wine
                                  --prefixo ${CMAKE_BINARY_DIR}/wine)

# Recurso de versão (produto Tavrel, versão de TAVREL_VERSAO) e manifesto de aplicação (página
# de código UTF-8, DPI por monitor v2, asInvoker) num .exe.
function(tavrel_recursos alvo descricao)
  set(TAVREL_RC_NUMEROS 0,0,0,0)
  if(TAVREL_VERSAO MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    set(TAVREL_RC_NUMEROS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  endif()
  set(TAVREL_RC_DESCRICAO "${descricao}")
  set(TAVREL_RC_NOME "${alvo}")
  set(TAVREL_RC_ARQUIVO "${alvo}.exe")
  set(TAVREL_RC_MANIFESTO "${CMAKE_SOURCE_DIR}/cmake/aplicacao.manifest")
  set(rc ${CMAKE_BINARY_DIR}/gerado/recursos/${alvo}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/recursos.rc.in ${rc} @ONLY)
  target_sources(${alvo} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/aplicacao.manifest)
endfunction()
