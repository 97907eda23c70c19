#include <qorva_cli/run.hpp>

int main(int argc, char** argv) { return qorva_cli::run(argc, argv); }
