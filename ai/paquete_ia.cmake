# Builds the AI add-on package from the built worker and plugin (run by the paquete_ia target).
file(REMOVE_RECURSE ${RAIZ})
file(MAKE_DIRECTORY ${RAIZ}/motor/bin ${RAIZ}/motor/lib ${RAIZ}/codigo ${RAIZ}/modelos)
file(COPY_FILE ${TRABAJADOR} ${RAIZ}/motor/bin/brisvane-ia)
file(COPY_FILE ${PLUGIN} ${RAIZ}/codigo/libmejoras_ia.so)
file(COPY_FILE ${DNNL} ${RAIZ}/motor/lib/libdnnl.so.2)
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-unneeded ${RAIZ}/motor/bin/brisvane-ia ${RAIZ}/codigo/libmejoras_ia.so
                  ${RAIZ}/motor/lib/libdnnl.so.2 COMMAND_ERROR_IS_FATAL ANY)
endif()
file(CHMOD ${RAIZ}/motor/bin/brisvane-ia PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
if(MODELOS)
  file(COPY ${MODELOS}/ DESTINATION ${RAIZ}/modelos)
endif()

set(ARCHIVO "brisvane-ia-otra-${VERSION}.tar.gz")
file(REMOVE ${SALIDA}/${ARCHIVO})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${SALIDA}/${ARCHIVO} motor codigo modelos
                WORKING_DIRECTORY ${RAIZ} COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${SALIDA}/${ARCHIVO} HUELLA)
file(SIZE ${SALIDA}/${ARCHIVO} BYTES)
set(INSTALADO 0)
file(GLOB_RECURSE TODOS ${RAIZ}/*)
foreach(f IN LISTS TODOS)
  file(SIZE ${f} s)
  math(EXPR INSTALADO "${INSTALADO} + ${s}")
endforeach()
file(WRITE ${SALIDA}/ia-otra.json
     "{\"version\": ${VERSION}, \"archivo\": \"${ARCHIVO}\", \"sha256\": \"${HUELLA}\", \"bytes\": ${BYTES}, \"bytes_instalado\": ${INSTALADO}}\n")
message(STATUS "AI add-on package: ${SALIDA}/${ARCHIVO} (${BYTES} bytes)")
