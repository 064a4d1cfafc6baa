# Which service host settings a configuration accepts, that a refused one stops it with the setting's name, and
# that each setting left at its placeholder (the upload key's too) is named in one notice.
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

  # Two hosts set, two left, and the upload key left, then set: one notice for each setting left, and nothing
  # about the others.
  foreach(key "" "-DVDZLGX_API_KEY=issued-key")
    execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} -DNESTED=placeholders
                            -DINSTALLATIONS_HOST=installations.internal:8443 -DEXPERIMENTS_HOST=10.0.0.7 ${key}
                            -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX MATCHALL "Notice: [A-Z_]+ is left at its placeholder \"[^\"]*\"" notices "${err}")
    set(expected "Notice: MEASUREMENT_HOST is left at its placeholder \"measurement.duzeva.com\""
                 "Notice: DEEP_LINK_HOST is left at its placeholder \"ads.duzeva.com\"")
    if(key STREQUAL "")
      list(APPEND expected "Notice: VDZLGX_API_KEY is left at its placeholder \"lgx-build-placeholder-key\"")
    endif()
    if(NOT status EQUAL 0 OR NOT notices STREQUAL expected OR NOT err MATCHES "-DMEASUREMENT_HOST=<host\\[:port\\]>"
       OR (key STREQUAL "" AND NOT err MATCHES "-DVDZLGX_API_KEY=<key>"))
      message(SEND_ERROR "placeholder notices with \"${key}\": ${status}\n${err}")
    endif()
  endforeach()
elseif(NESTED STREQUAL "placeholders")
  foreach(entry "INSTALLATIONS_HOST;installations.example.com" "MEASUREMENT_HOST;measurement.duzeva.com"
                "EXPERIMENTS_HOST;experiments.measurement.duzeva.com" "DEEP_LINK_HOST;ads.duzeva.com")
    list(GET entry 0 variable)
    list(GET entry 1 placeholder)
    service_host(${variable} ${placeholder} "a service")
  endforeach()
  service_api_key(VDZLGX_API_KEY "lgx-build-placeholder-key" "a service's key")
else()
  check_service_host(MEASUREMENT_HOST)
endif()
