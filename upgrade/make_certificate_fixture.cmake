# cmake -DOPENSSL=... -DROOTS="a.pem|b.pem" -DRELEASE_PUBLIC=... -DSERIAL=2 -DNOT_BEFORE=... -DNOT_AFTER=...
#       -DPRODUCT=MIVORA -DOUT=... -P make_certificate_fixture.cmake
# Writes a release key certificate for verify_win_test.cpp with the openssl command line
# alone, from the format's description and not from the release tool, so the test also checks the
# launcher against a second writer of the format.
execute_process(COMMAND ${OPENSSL} pkey -pubin -in ${RELEASE_PUBLIC} -outform DER -out ${OUT}.key.der
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "openssl could not write ${RELEASE_PUBLIC} as DER")
endif()
file(READ ${OUT}.key.der key_hex HEX)
set(body "mivora-release-certificate 1\nproduct ${PRODUCT}\nserial ${SERIAL}\nnot-before ${NOT_BEFORE}\nnot-after ${NOT_AFTER}\nkey ${key_hex}\n")
file(WRITE ${OUT}.body "${body}")
set(lines "")
string(REPLACE "|" ";" roots "${ROOTS}")
foreach(root IN LISTS roots)
  execute_process(COMMAND ${OPENSSL} dgst -sha256 -sign ${root} -out ${OUT}.sig ${OUT}.body RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "openssl could not sign with ${root}")
  endif()
  file(READ ${OUT}.sig signature_hex HEX)
  list(APPEND lines "root-signature ${signature_hex}\n")
endforeach()
list(SORT lines)
string(REPLACE ";" "" signatures "${lines}")
file(WRITE ${OUT} "${body}${signatures}")
file(REMOVE ${OUT}.key.der ${OUT}.body ${OUT}.sig)
