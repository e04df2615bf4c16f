// aiml-corpus DIR: writes the large generated AIML set (start-up file and aiml/*.aiml) into DIR
// and DIR/inputs.txt, a list of user lines for `vesk-aiml --home DIR --bench DIR/inputs.txt`.
#include <fstream>
#include <iostream>

#include "AimlBigCorpus.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: aiml-corpus DIR\n";
        return 2;
    }
    vesk::bigcorpus::WriteBigCorpus(argv[1]);
    std::ofstream out(std::filesystem::path(argv[1]) / "inputs.txt");
    for (const auto& line : vesk::bigcorpus::BigCorpusInputs(1000)) out << line << "\n";
    return out ? 0 : 1;
}
