/*
 * Holds the user documentation as three Markdown parts in raw string literals, plus UserDocs,
 * which joins them with one extra line break between each pair. Each part ends with exactly one
 * line break, so the added "\n" leaves exactly one empty line between parts. The pager shows the
 * text unchanged, so it must stay printable ASCII. docs_test pins the joining, the character set,
 * the heading and fence order, the shell examples, literal fragments and the total of 103 lines,
 * so any edit here needs matching updates there.
 */
#include "main/docs.h"

namespace docs {

// Markdown source, shown raw by the pager: keep it ASCII, and end every text with a line break
// so that the joined text has one empty line between the parts.

const std::string DocsAboutController = R"md(# Agents Controller

The agents controller (_controller_ for short) is a layer that sits between the Quobix hub and one or more agents. Its purpose is to make installing, deploying and running agents easier and to take operational work off your hands, such as starting, stopping and configuring them, by using the internal communication of the software it is part of.

The _controller_ can deploy any number of agents and keeps monitoring their performance, run time and behaviour. Each agent runs as a subprocess of the _controller_, which lets it receive metrics from the agents and send instructions to them. Everything is presented in the Quobix hub: there you can fetch log files, check the states of your agents and more, all in one place.
)md";

// Headings outside code blocks must keep the order the Headings test lists. The table rows begin
// with '|', and the test searches for the header row's first cells and for both version strings.
const std::string DocsCompatibility = R"md(# Compatibility

## Quobix

This agent is compatible with `Quobix 3.x` and `Quobix 4.0`.

## Environments

The controller is available for the following environments.

| Operating system | Architecture           |
|------------------|------------------------|
| Linux            | AMD, AMD64, ARM, ARM64 |
| Windows          | AMD, AMD64             |
| Darwin           | AMD64                  |
)md";

// Each ```shell block holds one command that starts with "./controller ". A command may continue
// onto the next line only when its line ends in " \\". The test expects seven such commands, one
// per shell block, and looks up several flag values literally, so changing an example value also
// means changing the test.
const std::string DocsHowToExecute = R"md(# Executing this version

Check the following examples for executing your controller.

## Parameters

The help flag prints the complete list of input parameters:

```shell
./controller --help
```

## Version

The version flag shows the version, the target operating system and architecture, and further build information:

```shell
./controller --version
```

## Default

The basic command:

```shell
./controller --agency 127.0.0.1:9191 --token xY7aB2
```

This command:
- identifies the controller to the Quobix hub with the token `xY7aB2`; a token must be given the first time the controller connects to the hub;
- connects the controller to the Agency module of the hub at address `127.0.0.1`, port `9191`;
- creates the default folder for the agents' files downloaded by the controller at `./_zavkagents`;
- leaves the internal debug mode off, so only info, warning and error messages are logged.

## Enable debug

To log debug messages as well:

```shell
./controller --agency 127.0.0.1:9191 \
  --debug=true
```

## Custom name

To identify the controller in the Quobix hub by a name of your choice:

```shell
./controller --name MyController \
  --agency 127.0.0.1:9191 \
  --debug=true
```

## Custom storage

To choose the folder for the agents' files:

```shell
./controller --name MyController \
  --agency 127.0.0.1:9191 \
  --debug=true \
  --bin /path/to/controller/files/
```

## Config file

The settings can also come from a YAML file:

```yaml
token: xY7aB2
name: MyController
bin: /path/to/controller/files/
agency: quobix.example.com:9191
debug: true
```

Give this file to the controller with the config flag:

```shell
./controller --config /path/to/config.yml
```
)md";

// Defined after the three parts it joins: initialisation runs in this order within the file.
const std::string UserDocs =
    DocsAboutController + "\n" + DocsCompatibility + "\n" + DocsHowToExecute;

}  // namespace docs
