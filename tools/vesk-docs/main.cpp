// vesk-docs: writes the parts of the documentation that vesk's table of commands makes, so they
// never drift from `vesk --help`: the generated sections of the manual page and the bash
// completion. The tests check that the files in the tree are what it writes.
//
//   vesk-docs man docs/man/vesk.1                      rewrites the page's generated sections
//   vesk-docs completion packaging/bash-completion/vesk

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "shell/CommandTable.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "man" && std::string(argv[1]) != "completion")) {
        std::cerr << "usage: vesk-docs man|completion FILE\n";
        return 2;
    }
    const std::string what = argv[1], file = argv[2];
    std::string text;
    if (what == "man") {
        std::ifstream in(file);
        std::ostringstream page;
        page << in.rdbuf();
        if (!in) {
            std::cerr << "vesk-docs: cannot read " << file << "\n";
            return 1;
        }
        text = vesk::ManPageWithTable(page.str());
    } else {
        text = vesk::BashCompletion();
    }
    std::ofstream out(file, std::ios::trunc);
    out << text;
    if (!out.flush()) {
        std::cerr << "vesk-docs: cannot write " << file << "\n";
        return 1;
    }
    return 0;
}
