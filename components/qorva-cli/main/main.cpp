#include <qorva_cli/builtin_plugins.hpp>
#include <qorva_cli/run.hpp>

int main(int argc, char** argv) {
    qorva_cli::register_builtin_plugins();
    return qorva_cli::run(argc, argv);
}
