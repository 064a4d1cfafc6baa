# check_service_host(<variable>): stops the configuration unless the variable holds a host name or address
# with an optional port, and nothing that would change a URL's path, add a query or a user to it. Every
# service URL is "https://" + host + the service's own path, so the host is all a build may change.
function(service_host_is_valid value result)
  if(value MATCHES "^([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(check_service_host variable)
  service_host_is_valid("${${variable}}" valid)
  if(NOT valid)
    message(FATAL_ERROR "${variable} \"${${variable}}\" is not a host name (with an optional port)")
  endif()
endfunction()

# service_host(<variable> <placeholder> <description>): the cache variable of one service's host, the placeholder
# its default. It is checked as above, and a configuration that leaves it at the placeholder prints one notice
# naming the variable, so that a build meant for use does not ship pointing at nothing.
function(service_host variable placeholder description)
  set(${variable} "${placeholder}" CACHE STRING "${description}")
  check_service_host(${variable})
  if("${${variable}}" STREQUAL "${placeholder}")
    message(NOTICE "Notice: ${variable} is left at its placeholder \"${placeholder}\", which serves nothing; "
                   "set it with -D${variable}=<host[:port]> (README, \"Configuration\")")
  endif()
endfunction()
