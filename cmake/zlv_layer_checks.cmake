# The layer checks (scripts/check_layers.py): which targets they read, the map they read and the
# build steps that run them. The top-level CMakeLists.txt and the checks' own test use this file.
set(ZLV_CHECK_LAYERS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/../scripts/check_layers.py")
set_property(GLOBAL PROPERTY ZLV_LAYER_TARGETS "")
set_property(GLOBAL PROPERTY ZLV_CHECKED_TARGETS "")

# A layer: a static library at a level. PARTS names its sub-folders, lowest first: a file of a
# part includes headers of its own part and of those before it only.
function(zlv_register_layer target level)
    cmake_parse_arguments(ARG "" "" "PARTS" ${ARGN})
    set_target_properties(${target} PROPERTIES ZLV_LEVEL ${level} ZLV_PARTS "${ARG_PARTS}")
    set_property(GLOBAL APPEND PROPERTY ZLV_LAYER_TARGETS ${target})
    set_property(GLOBAL APPEND PROPERTY ZLV_CHECKED_TARGETS ${target})
endfunction()

# A program (the client, the worker, a test, a benchmark, the test fixtures' library) whose
# includes the layer check also reads: it may include what it links and what those link. Its
# own headers are its own: no layer may include them.
function(zlv_check_includes target)
    set_property(GLOBAL APPEND PROPERTY ZLV_CHECKED_TARGETS ${target})
endfunction()

# Writes <build>/layers.map and adds the two checks to every build: includes, links and
# declarations over the sources in src_root, then the symbols of the built layers. Call it once,
# after every checked target exists. Links are written as CMake holds them, interface links and
# generator expressions included: the script resolves them or refuses them.
function(zlv_add_layer_checks src_root)
    set(map "")
    get_property(checked GLOBAL PROPERTY ZLV_CHECKED_TARGETS)
    get_property(layers GLOBAL PROPERTY ZLV_LAYER_TARGETS)
    # An interface library of ours that a checked target links (the whole core, say) is read as
    # a group: linking it links what it links. Found as the links are read, so the list grows.
    set(groups "")
    set(index 0)
    list(LENGTH checked count)
    while(index LESS count)
        list(GET checked ${index} target)
        math(EXPR index "${index} + 1")
        get_target_property(dir ${target} SOURCE_DIR)
        get_target_property(sources ${target} SOURCES)
        if(NOT sources OR target IN_LIST groups)
            set(sources "")
        endif()
        if(target IN_LIST groups)
            string(APPEND map "group ${target} -\n")
        elseif(target IN_LIST layers)
            get_target_property(level ${target} ZLV_LEVEL)
            string(APPEND map "layer ${target} ${dir}\nlevel ${target} ${level}\n"
                "archive ${target} $<TARGET_FILE:${target}>\n")
            get_target_property(parts ${target} ZLV_PARTS)
            if(parts)
                foreach(part IN LISTS parts)
                    string(APPEND map "part ${target} ${dir}/${part}\n")
                endforeach()
            endif()
        else()
            string(APPEND map "program ${target} ${dir}\n")
        endif()
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(links ${target} ${property})
            if(NOT links)
                continue()
            endif()
            # Another name for a checked target, wherever it stands.
            string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" names "${links}")
            foreach(name IN LISTS names)
                if(TARGET ${name})
                    get_target_property(aliased ${name} ALIASED_TARGET)
                    if(aliased)
                        string(APPEND map "alias ${name} ${aliased}\n")
                    else()
                        set(aliased ${name})
                    endif()
                    get_target_property(type ${aliased} TYPE)
                    get_target_property(imported ${aliased} IMPORTED)
                    if(type STREQUAL "INTERFACE_LIBRARY" AND NOT imported AND NOT aliased IN_LIST checked)
                        list(APPEND checked ${aliased})
                        list(APPEND groups ${aliased})
                        math(EXPR count "${count} + 1")
                    endif()
                endif()
            endforeach()
            # The map is generated: "$<" is written through an expression so that it stays text.
            string(REPLACE "$<" "$<1:$><" links "${links}")
            string(REPLACE "\n" " " links "${links}")
            string(APPEND map "links ${target} ${property} ${links}\n")
        endforeach()
        foreach(source IN LISTS sources)
            get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
            string(APPEND map "source ${target} ${source}\n")
        endforeach()
    endwhile()
    set(map_file "${CMAKE_BINARY_DIR}/layers.map")
    file(GENERATE OUTPUT "${map_file}" CONTENT "${map}")

    add_custom_target(check_layers ALL
        COMMAND python3 "${ZLV_CHECK_LAYERS_SCRIPT}" "${map_file}" "${src_root}"
        COMMENT "Checking that every layer includes, links and declares only what is below it"
        VERBATIM)
    # Once the layers are built: no layer may use a symbol that only a higher one defines.
    set(stamp "${CMAKE_BINARY_DIR}/layer_symbols.checked")
    add_custom_command(OUTPUT "${stamp}"
        COMMAND python3 "${ZLV_CHECK_LAYERS_SCRIPT}" --symbols --nm "${CMAKE_NM}" "${map_file}"
        COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
        DEPENDS ${layers} "${ZLV_CHECK_LAYERS_SCRIPT}" "${map_file}"
        COMMENT "Checking that no layer calls into a higher one"
        VERBATIM)
    add_custom_target(check_layer_symbols ALL DEPENDS "${stamp}")
endfunction()
