// urlpeer answers with Go's net/url, path and strconv what qo_capp_tool's
// checks answer: it reads hex strings, one a line, on stdin and prints one
// JSON object a line.
//
//	urlpeer url     {"scheme","host","hostname","path","raw_path","clean"} or {"error"}
//	urlpeer quote   {"value": strconv.Quote(text)}
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"net/url"
	"os"
	"path"
	"strconv"
	"strings"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: urlpeer url|quote")
		os.Exit(2)
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		raw, err := hex.DecodeString(strings.TrimSpace(in.Text()))
		if err != nil {
			fmt.Fprintln(os.Stderr, "urlpeer: a line is not hex")
			os.Exit(2)
		}
		text := string(raw)
		var answer any
		switch os.Args[1] {
		case "url":
			u, err := url.Parse(text)
			if err != nil {
				answer = map[string]any{"error": err.Error()}
			} else {
				answer = map[string]any{
					"scheme":   u.Scheme,
					"host":     u.Host,
					"hostname": u.Hostname(),
					"path":     u.Path,
					"raw_path": u.RawPath != "",
					"clean":    path.Clean(u.Path),
				}
			}
		case "quote":
			answer = map[string]any{"value": strconv.Quote(text)}
		default:
			fmt.Fprintln(os.Stderr, "urlpeer: unknown operation")
			os.Exit(2)
		}
		line, _ := json.Marshal(answer)
		out.Write(line)
		out.WriteByte('\n')
	}
}
