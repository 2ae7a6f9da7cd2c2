# cmake -DOPENSSL=... -DOSSLSIGNCODE=... -DCC64=... [-DCC32=...] -DSOURCE=tiny_program.c -DOUT=dir
#       -P make_authenticode_fixtures.cmake
# Real executable images for the Authenticode tests, built by MinGW and signed by Debian's
# osslsigncode as a maker signs: a publisher's and another's RSA code-signing certificates, an EC
# one, each image signed with SHA-256 and the certificate, and what `osslsigncode verify` reports of
# each signed image, so the tests hold our digest against the tool's.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "${ARGN} failed: ${output}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${OUT})
foreach(owner publisher other ec)
  if(owner STREQUAL ec)
    set(algorithm -newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
  else()
    set(algorithm -newkey rsa:2048)
  endif()
  run(${OPENSSL} req -x509 ${algorithm} -nodes -keyout ${OUT}/${owner}.key -out ${OUT}/${owner}.pem -days 36500
      -subj "/CN=Mivora test ${owner}" -addext extendedKeyUsage=codeSigning)
  run(${OPENSSL} x509 -in ${OUT}/${owner}.pem -noout -pubkey -out ${OUT}/${owner}.pub.pem)
  run(${OPENSSL} pkey -pubin -in ${OUT}/${owner}.pub.pem -outform DER -out ${OUT}/${owner}.spki.der)
endforeach()
run(${CC64} -O2 -s -o ${OUT}/app64.exe ${SOURCE})
set(signings publisher64:publisher:app64 other64:other:app64 ec64:ec:app64)
# The 32-bit images only where a 32-bit compiler is given (the launcher's tests read 64-bit ones).
if(CC32)
  run(${CC32} -O2 -s -o ${OUT}/app32.exe ${SOURCE})
  list(APPEND signings publisher32:publisher:app32)
endif()
foreach(signed IN LISTS signings)
  string(REPLACE ":" ";" parts ${signed})
  list(GET parts 0 name)
  list(GET parts 1 owner)
  list(GET parts 2 image)
  file(REMOVE ${OUT}/${name}.exe)
  run(${OSSLSIGNCODE} sign -certs ${OUT}/${owner}.pem -key ${OUT}/${owner}.key -h sha256 -n "Mivora test"
      -in ${OUT}/${image}.exe -out ${OUT}/${name}.exe)
  execute_process(COMMAND ${OSSLSIGNCODE} verify -CAfile ${OUT}/${owner}.pem -in ${OUT}/${name}.exe
                  OUTPUT_FILE ${OUT}/${name}.verify ERROR_QUIET)
endforeach()
