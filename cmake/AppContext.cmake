# Turns the application configuration file into C++ literals: the running program reads no
# configuration file.

file(READ "${QUORVANE_CONFIG}" _conf)
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${QUORVANE_CONFIG}")

# A C++ string literal for `value` (raw UTF-8 bytes, quotes and backslashes escaped).
function(_cpp_literal out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The raw value at a JSON path; a missing member stops the configure step.
function(_conf_get out)
    string(JSON value ERROR_VARIABLE error GET "${_conf}" ${ARGN})
    if(error)
        message(FATAL_ERROR "${QUORVANE_CONFIG}: ${error}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_conf_string out)
    _conf_get(value ${ARGN})
    _cpp_literal(literal "${value}")
    set(${out} "${literal}" PARENT_SCOPE)
endfunction()

function(_conf_number out)
    _conf_get(value ${ARGN})
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_conf_bool out)
    _conf_get(value ${ARGN})
    if(value)
        set(${out} "true" PARENT_SCOPE)
    else()
        set(${out} "false" PARENT_SCOPE)
    endif()
endfunction()

# `{"a", "b"}` from a JSON array of strings.
function(_conf_string_list out)
    string(JSON count ERROR_VARIABLE error LENGTH "${_conf}" ${ARGN})
    if(error)
        message(FATAL_ERROR "${QUORVANE_CONFIG}: ${error}")
    endif()
    set(items "")
    if(count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            _conf_string(item ${ARGN} ${i})
            list(APPEND items "${item}")
        endforeach()
    endif()
    list(JOIN items ", " joined)
    set(${out} "{${joined}}" PARENT_SCOPE)
endfunction()

_conf_string(QC_PRODUCT_NAME productName)
_conf_string(QC_VERSION version)
_conf_string(QC_IDENTIFIER identifier)
_conf_string(QC_AUTHORS package authors)
_conf_string(QC_DESCRIPTION package description)
_conf_string(QC_PACKAGE_NAME package name)
_conf_string(QC_FRONTEND_DIST build frontendDist)

string(JSON _window_count LENGTH "${_conf}" app windows)
if(NOT _window_count EQUAL 1)
    message(FATAL_ERROR "${QUORVANE_CONFIG}: exactly one window is configured")
endif()
_conf_string(QC_WINDOW_LABEL app windows 0 label)
_conf_string(QC_WINDOW_URL app windows 0 url)
_conf_string(QC_WINDOW_TITLE app windows 0 title)
_conf_number(QC_WINDOW_WIDTH app windows 0 width)
_conf_number(QC_WINDOW_HEIGHT app windows 0 height)
_conf_number(QC_WINDOW_MIN_WIDTH app windows 0 minWidth)
_conf_number(QC_WINDOW_MIN_HEIGHT app windows 0 minHeight)
_conf_bool(QC_WINDOW_CENTER app windows 0 center)
_conf_string(QC_WINDOW_BACKGROUND app windows 0 backgroundColor)

_conf_string_list(QC_DEEP_LINK_SCHEMES plugins deep-link desktop schemes)
_conf_string_list(QC_UPDATER_ENDPOINTS plugins updater endpoints)
_conf_string(QC_UPDATER_PUBKEY plugins updater pubkey)
_conf_string(QC_UPDATER_INSTALL_MODE plugins updater windows installMode)

configure_file("${CMAKE_SOURCE_DIR}/src/app/app_config.generated.cpp.in"
               "${QUORVANE_GENERATED_DIR}/app_config.generated.cpp" @ONLY)
