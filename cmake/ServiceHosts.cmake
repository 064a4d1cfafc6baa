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

# notice_if_placeholder(<variable> <placeholder> <consequence> <form>): one notice naming the variable when a
# configuration leaves it at its placeholder, so that a build meant for use does not ship with it.
function(notice_if_placeholder variable placeholder consequence form)
  if("${${variable}}" STREQUAL "${placeholder}")
    message(NOTICE "Notice: ${variable} is left at its placeholder \"${placeholder}\", ${consequence}; "
                   "set it with -D${variable}=<${form}> (README, \"Configuration\")")
  endif()
endfunction()

# service_host(<variable> <placeholder> <description>): the cache variable of one service's host, the placeholder
# its default. It is checked as above, and left at the placeholder it gets its notice.
function(service_host variable placeholder description)
  set(${variable} "${placeholder}" CACHE STRING "${description}")
  check_service_host(${variable})
  notice_if_placeholder(${variable} "${placeholder}" "which serves nothing" "host[:port]")
endfunction()

# service_api_key(<variable> <placeholder> <description>): the cache variable of a key a service issues; left at
# the placeholder it gets its notice.
function(service_api_key variable placeholder description)
  set(${variable} "${placeholder}" CACHE STRING "${description}")
  notice_if_placeholder(${variable} "${placeholder}" "which the service refuses" "key")
endfunction()
