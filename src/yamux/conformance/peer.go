// Command peer runs hashicorp's yamux as the server side of a session over
// its standard input and output, so that our C++ client session can be
// checked against it. Every stream the client opens starts with one command
// line; the peer answers on that stream:
//
//	echo          copy everything back, then close (FIN after the client's FIN)
//	sink          read to FIN, answer "<byte count>\n", close
//	source N      write N bytes (byte i is i%251), then close
//	open          open a stream towards the client, answer "opened <id>\n",
//	              and echo on the new stream
//	tryopen       try to open a stream: "ok\n" or "error: <text>\n"
//	ping          ping the client: "ok\n" or "error: <text>\n"
//	goaway        send a go-away (normal): "ok\n"
//	waitreset     answer "ready\n", read until the stream fails; the error
//	              goes to lastreset
//	lastreset     answer the error that waitreset saw (waits up to 5 s)
//	hold          answer "held\n" and never accept another stream
//
// The peer exits with status 0 when the session ends.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

type stdio struct {
	io.Reader
	io.Writer
}

func (stdio) Close() error { return os.Stdin.Close() }

var resetResults = make(chan string, 16)

func main() {
	backlog := flag.Int("backlog", 256, "accept backlog")
	keepAlive := flag.Duration("keepalive", 0, "keep-alive interval; 0 turns keep-alive off")
	writeTimeout := flag.Duration("writetimeout", 10*time.Second, "connection write timeout")
	flag.Parse()

	// A keep-alive written after the client closed its end must fail as a
	// write error that ends the session, not kill the peer: without this,
	// Go ends a program whose standard output is a broken pipe by SIGPIPE.
	signal.Notify(make(chan os.Signal, 1), syscall.SIGPIPE)

	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = *backlog
	cfg.EnableKeepAlive = *keepAlive > 0
	if *keepAlive > 0 {
		cfg.KeepAliveInterval = *keepAlive
	}
	cfg.ConnectionWriteTimeout = *writeTimeout
	cfg.LogOutput = os.Stderr

	session, err := yamux.Server(stdio{os.Stdin, os.Stdout}, cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "peer: server:", err)
		os.Exit(2)
	}
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			os.Exit(0)
		}
		// The command is read here, before the next accept, so that "hold"
		// takes effect for the very next stream the client opens.
		in := bufio.NewReader(stream)
		line, err := in.ReadString('\n')
		if err != nil {
			stream.Close()
			continue
		}
		cmd := strings.Fields(line)
		if len(cmd) == 1 && cmd[0] == "hold" {
			io.WriteString(stream, "held\n")
			<-session.CloseChan()
			os.Exit(0)
		}
		go serve(session, stream, in, cmd)
	}
}

func reply(stream *yamux.Stream, err error) {
	if err != nil {
		fmt.Fprintf(stream, "error: %v\n", err)
	} else {
		io.WriteString(stream, "ok\n")
	}
}

func serve(session *yamux.Session, stream *yamux.Stream, in *bufio.Reader, cmd []string) {
	if len(cmd) == 0 {
		stream.Close()
		return
	}
	switch cmd[0] {
	case "echo":
		io.Copy(stream, in)
		stream.Close()
	case "sink":
		n, _ := io.Copy(ioutil.Discard, in)
		fmt.Fprintf(stream, "%d\n", n)
		stream.Close()
	case "source":
		n, _ := strconv.Atoi(cmd[1])
		buf := make([]byte, n)
		for i := range buf {
			buf[i] = byte(i % 251)
		}
		stream.Write(buf)
		stream.Close()
	case "open":
		out, err := session.OpenStream()
		if err != nil {
			reply(stream, err)
			stream.Close()
			return
		}
		fmt.Fprintf(stream, "opened %d\n", out.StreamID())
		stream.Close()
		io.Copy(out, out)
		out.Close()
	case "tryopen":
		out, err := session.OpenStream()
		reply(stream, err)
		if err == nil {
			out.Close()
		}
		stream.Close()
	case "ping":
		_, err := session.Ping()
		reply(stream, err)
		stream.Close()
	case "goaway":
		reply(stream, session.GoAway())
		stream.Close()
	case "waitreset":
		io.WriteString(stream, "ready\n")
		_, err := io.Copy(ioutil.Discard, in)
		if err == nil {
			err = io.EOF
		}
		resetResults <- err.Error()
	case "lastreset":
		select {
		case r := <-resetResults:
			fmt.Fprintf(stream, "%s\n", r)
		case <-time.After(5 * time.Second):
			io.WriteString(stream, "no reset seen\n")
		}
		stream.Close()
	default:
		fmt.Fprintf(stream, "error: unknown command %q\n", cmd[0])
		stream.Close()
	}
}
