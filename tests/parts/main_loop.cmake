if(WIN32 AND TARGET dll_acquisition_ui_test AND TARGET report_child)
  add_dependencies(dll_acquisition_ui_test report_child)
endif()
