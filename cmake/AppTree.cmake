# Placeholder: replaced by the compiled-in app tree.
add_library(qs_app_tree INTERFACE)
