// Reads logfmt lines on standard input with go-logfmt, the decoder that Go
// log tools (Loki's logfmt stage among them) are built on, and writes one
// JSON object per line: the line's fields in order, each value's bytes in
// hexadecimal so that nothing is lost on the way, or the decoder's error.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"io"
	"os"
	"strings"

	"github.com/go-logfmt/logfmt"
)

type field struct {
	Key   string `json:"key"`
	Value string `json:"value"`
}

type record struct {
	Fields []field `json:"fields"`
	Error  string  `json:"error,omitempty"`
}

func main() {
	in := bufio.NewReader(os.Stdin)
	out := json.NewEncoder(os.Stdout)
	for {
		line, err := in.ReadString('\n')
		if line != "" {
			rec := record{Fields: []field{}}
			dec := logfmt.NewDecoder(strings.NewReader(line))
			for dec.ScanRecord() {
				for dec.ScanKeyval() {
					rec.Fields = append(rec.Fields, field{string(dec.Key()), hex.EncodeToString(dec.Value())})
				}
			}
			if dec.Err() != nil {
				rec.Error = dec.Err().Error()
			}
			if out.Encode(rec) != nil {
				os.Exit(1)
			}
		}
		if err == io.EOF {
			return
		}
		if err != nil {
			os.Exit(1)
		}
	}
}
