// SPDX-License-Identifier: MIT
// The command table is what the user sees: each command's --help lists exactly the table's
// options, and the bash and zsh completions, which read the help, offer every one of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands/command_table.h"
#include "probe.h"

namespace {

using namespace vusbprobe_test;
using vusbprobe::CommandRow;
using vusbprobe::COMMANDS;

// The options the table gives a command, with the two every command has.
std::set<std::string> tableOptions(const CommandRow& command)
{
    std::set<std::string> names = {"--help", "--version"};
    for (const vusbprobe::Option option : command.options)
        names.insert(vusbprobe::row(option).name);
    return names;
}

// The options CLI11's help lists, one a line under "Options:".
std::set<std::string> helpOptions(const std::string& help)
{
    static const std::regex line("^  (-h,)?(--[a-z-]+)");
    std::set<std::string> names;
    std::istringstream lines(help);
    bool inOptions = false;
    for (std::string text; std::getline(lines, text);) {
        if (text.empty() || text.back() == ':')
            inOptions = text == "Options:";
        std::smatch match;
        if (inOptions && std::regex_search(text, match, line))
            names.insert(match[2]);
    }
    return names;
}

std::string joined(const std::set<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

std::set<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::set<std::string> found;
    for (std::string word; in >> word;)
        found.insert(word);
    return found;
}

// An option is looked up by its row: two rows of one option would leave one unused.
TEST(CommandTable, NoOptionHasTwoRows)
{
    std::set<vusbprobe::Option> options;
    for (const vusbprobe::OptionRow& row : vusbprobe::OPTIONS)
        EXPECT_TRUE(options.insert(row.option).second) << row.name;
}

TEST(CommandTable, EveryCommandsHelpListsExactlyItsOptions)
{
    const ScratchDirectory scratch;
    Emulator emulator;
    for (const CommandRow& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        const Outcome help = Probe(scratch.path).run(emulator, {command.name, "--help"});
        EXPECT_EQ(help.status, 0) << help.describe();
        EXPECT_EQ(joined(helpOptions(help.out)), joined(tableOptions(command))) << help.out;
        for (const vusbprobe::Option option : command.options)
            EXPECT_NE(help.out.find(vusbprobe::row(option).help), std::string::npos) << vusbprobe::row(option).name;
    }
    // The program's own help lists the commands in the table's order.
    const Outcome help = Probe(scratch.path).run(emulator, {"--help"});
    std::string listed, table;
    static const std::regex command("^  ([a-z-]+) ");
    std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_search(text, match, command))
            listed += match[1].str() + " ";
    }
    for (const CommandRow& row : COMMANDS)
        table += std::string(row.name) + " ";
    EXPECT_EQ(listed, table) << help.out;
}

// The candidates a shell's completion of vusbprobe offers for `line`, as text on one line; the
// shell's output goes to a file in `directory`.
std::string candidates(const std::string& shell, const std::string& line, const std::filesystem::path& directory)
{
    const std::filesystem::path out = directory / "candidates";
    std::string command;
    if (shell == "bash") {
        // As bash-completion calls the function for the line.
        command = "bash --norc --noprofile -c '"
                  "source \"$1\"; source \"$2\"; read -ra COMP_WORDS <<<\"$3\"; COMP_WORDS+=(\"\"); "
                  "COMP_LINE=\"$3 \" COMP_POINT=$((${#3} + 1)) COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                  "_vusbprobe \"${COMP_WORDS[0]}\" \"\" \"${COMP_WORDS[COMP_CWORD - 1]}\"; "
                  "printf \"%s\\n\" \"${COMPREPLY[@]}\"' bash " BASH_COMPLETION " " BASH_SCRIPT;
    } else {
        // As compinit calls it, with compadd recording the candidates.
        command = std::string(ZSH) +
                  " -f -c 'words=(${=2} \"\"); CURRENT=$#words PREFIX=; "
                  "compadd() { while [[ $1 == -* && $1 != -- ]]; do shift; done; [[ $1 == -- ]] && shift; "
                  "print -l -- $@; }; _files() { }; source \"$1\"' zsh " ZSH_SCRIPT;
    }
    command += " '" + line + "' > '" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(out);
    return joined(words(readFile(out)));
}

// Each command's options, and the commands, as both completions offer them after an empty word.
TEST(CommandTable, CompletionsOfferEveryOptionOfTheTable)
{
    if (!std::filesystem::exists(BASH_COMPLETION) || !std::filesystem::exists(ZSH))
        GTEST_SKIP() << "bash-completion or zsh was not unpacked (scripts/unpack-tools.sh)";
    const ScratchDirectory scratch;
    std::set<std::string> commandNames;
    for (const CommandRow& command : COMMANDS)
        commandNames.insert(command.name);
    for (const std::string shell : {"bash", "zsh"}) {
        SCOPED_TRACE(shell);
        EXPECT_EQ(candidates(shell, VUSBPROBE, scratch.path), joined(commandNames));
        for (const CommandRow& command : COMMANDS) {
            SCOPED_TRACE(command.name);
            EXPECT_EQ(candidates(shell, std::string(VUSBPROBE) + " " + command.name, scratch.path),
                      joined(tableOptions(command)));
        }
    }
}

} // namespace
