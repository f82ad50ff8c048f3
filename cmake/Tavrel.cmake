# Funções comuns da compilação do Tavrel.

if(WIN32)
  enable_language(RC)
  include(${CMAKE_CURRENT_LIST_DIR}/Windows.cmake)
else()
  find_package(Threads REQUIRED)
  find_package(GTest REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  # Só o Windows leva recursos no executável.
  function(tavrel_recursos alvo descricao)
  endfunction()
endif()

# tavrel_subpastas(): entram as subpastas da pasta corrente que trazem CMakeLists
# (cada uma acompanha um subsistema; só entram as que existem).
function(tavrel_subpastas)
  file(GLOB pastas LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(pasta IN LISTS pastas)
    if(IS_DIRECTORY ${pasta} AND EXISTS ${pasta}/CMakeLists.txt)
      add_subdirectory(${pasta})
    endif()
  endforeach()
endfunction()

# tavrel_teste(nome LABEL unit|integ|e2e FONTES a.cpp ... LIBS x y)
# Um executável GoogleTest registrado no CTest com o rótulo dado.
function(tavrel_teste nome)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "FONTES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # No Windows todos rodam no Wine, num rótulo só deles.
  if(WIN32)
    set(T_LABEL windows)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${nome} ${T_FONTES})
  target_link_libraries(${nome} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${nome} COMMAND ${nome})
  set_tests_properties(${nome} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
