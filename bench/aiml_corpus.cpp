// aiml-corpus DIR: writes the large generated AIML set (start-up file and aiml/*.aiml) into DIR
// and DIR/inputs.txt, a list of user lines for `vesk-aiml --home DIR --bench DIR/inputs.txt`.
// aiml-corpus --bot20 DIR [CATEGORIES]: writes the generated AIML 2.0 bot folder (10,000
// categories unless told) into DIR and DIR/inputs.txt, for `vesk-aiml --bot DIR --bench ...`.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "AimlBigCorpus.hpp"
#include "AimlBot20Corpus.hpp"

int main(int argc, char** argv) {
    const bool bot20 = argc >= 3 && std::string(argv[1]) == "--bot20";
    if (!(argc == 2 || (bot20 && argc <= 4))) {
        std::cerr << "usage: aiml-corpus DIR | aiml-corpus --bot20 DIR [CATEGORIES]\n";
        return 2;
    }
    const std::filesystem::path dir = argv[bot20 ? 2 : 1];
    std::ofstream out;
    if (bot20) {
        const int categories = argc == 4 ? std::atoi(argv[3]) : 10000;
        if (categories <= 0) {
            std::cerr << "aiml-corpus: CATEGORIES must be a positive number\n";
            return 2;
        }
        std::filesystem::create_directories(dir);
        const auto inputs = vesk::bot20corpus::WriteBot20(dir, categories);
        out.open(dir / "inputs.txt");
        for (const auto& line : inputs) out << line << "\n";
    } else {
        vesk::bigcorpus::WriteBigCorpus(dir);
        out.open(dir / "inputs.txt");
        for (const auto& line : vesk::bigcorpus::BigCorpusInputs(1000)) out << line << "\n";
    }
    return out ? 0 : 1;
}
