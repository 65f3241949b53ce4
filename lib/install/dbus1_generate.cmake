# dbus1_generate(<target> [CLIENT] [SERVER] [SKIP_STANDARD] [NAMESPACE <ns>] [OUTPUT_DIR <dir>]
#                XML <file.xml>...)
#
# Runs dbus1-codegen on the XML files when they (or the generator) change and adds what
# it writes to <target>: per file <stem>.h (the declarations and the abstract classes a
# server derives from), with SERVER <stem>_server.h (signal and change emitters), with
# CLIENT <stem>_proxy.h and <stem>_proxy.cpp (the proxies). <stem> is the file's name
# without ".xml", other characters than letters, digits and '_' made '_'. The files go to
# OUTPUT_DIR (default: <binary dir>/<target>_dbus1), which becomes an include directory of
# <target>; <target> links dbus1::iface. The generated files are never edited: implement
# a server by deriving from its class. SKIP_STANDARD leaves out the standard interfaces the
# library serves itself (Introspectable, Properties, Peer), for a file that is an object's
# whole Introspect answer.
function(dbus1_generate target)
  cmake_parse_arguments(G "CLIENT;SERVER;SKIP_STANDARD" "NAMESPACE;OUTPUT_DIR" "XML" ${ARGN})
  if(NOT G_CLIENT AND NOT G_SERVER)
    message(FATAL_ERROR "dbus1_generate(${target}): give CLIENT, SERVER or both")
  endif()
  if(NOT G_XML)
    message(FATAL_ERROR "dbus1_generate(${target}): no XML files")
  endif()
  if(NOT G_OUTPUT_DIR)
    set(G_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/${target}_dbus1)
  endif()
  set(args)
  if(G_CLIENT)
    list(APPEND args --client)
  endif()
  if(G_SERVER)
    list(APPEND args --server)
  endif()
  if(G_SKIP_STANDARD)
    list(APPEND args --skip-standard)
  endif()
  if(G_NAMESPACE)
    list(APPEND args --namespace ${G_NAMESPACE})
  endif()
  set(xmls)
  set(outputs)
  foreach(xml IN LISTS G_XML)
    get_filename_component(xml ${xml} ABSOLUTE)
    list(APPEND xmls ${xml})
    get_filename_component(stem ${xml} NAME)
    string(REGEX REPLACE "\\.xml$" "" stem "${stem}")
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" stem "${stem}")
    if(stem MATCHES "^[0-9]")
      set(stem "_${stem}")
    endif()
    list(APPEND outputs ${G_OUTPUT_DIR}/${stem}.h)
    if(G_SERVER)
      list(APPEND outputs ${G_OUTPUT_DIR}/${stem}_server.h)
    endif()
    if(G_CLIENT)
      list(APPEND outputs ${G_OUTPUT_DIR}/${stem}_proxy.h ${G_OUTPUT_DIR}/${stem}_proxy.cpp)
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND dbus1::codegen ${args} --output ${G_OUTPUT_DIR} ${xmls}
    DEPENDS ${xmls} dbus1::codegen
    COMMENT "dbus1-codegen ${args}: ${G_XML}"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${G_OUTPUT_DIR}>)
  target_link_libraries(${target} PUBLIC dbus1::iface)
endfunction()
