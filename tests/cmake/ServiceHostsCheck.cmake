# Which service host settings a configuration accepts, and that a refused one stops it with the setting's name.
include(${MODULE})

set(accepted "installations.example.com" "localhost" "127.0.0.1" "log-batch.example.com:8443" "[::1]" "[::1]:443"
             "a")
set(refused "" "https://installations.example.com" "host/path" "host?query" "user@host" "host:" "host:port"
            "-host" "host-" "host name" "[::1" "host:443/x" "host#frag")
foreach(value IN LISTS accepted)
  service_host_is_valid("${value}" valid)
  if(NOT valid)
    message(SEND_ERROR "\"${value}\" was refused")
  endif()
endforeach()
foreach(value IN LISTS refused)
  service_host_is_valid("${value}" valid)
  if(valid)
    message(SEND_ERROR "\"${value}\" was accepted")
  endif()
endforeach()

if(NOT DEFINED NESTED)
  # A refused value ends the configuration, naming the setting and the value.
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} -DNESTED=1 -DMEASUREMENT_HOST=measurement/x
                          -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "MEASUREMENT_HOST \"measurement/x\" is not a host name")
    message(SEND_ERROR "a refused setting did not stop the configuration: ${status} ${err}")
  endif()
else()
  check_service_host(MEASUREMENT_HOST)
endif()
