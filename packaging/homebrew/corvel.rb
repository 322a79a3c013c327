# Homebrew formula for corvel. Put it in a tap (`brew tap-new USER/corvel`, then copy it to
# that tap's Formula/ directory) and `brew install USER/corvel/corvel`, or add --HEAD to build
# the repository's main branch; `brew test corvel` runs the test block.
class Corvel < Formula
  desc "Terminal sessions that outlive their windows"
  homepage "https://github.com/corvel/corvel"
  # Placeholders until a release is tagged: the tag's source tarball, and the sha256 that
  # `shasum -a 256` prints for it.
  url "https://github.com/corvel/corvel/archive/refs/tags/v0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  head "https://github.com/corvel/corvel.git", branch: "main"

  depends_on "cli11" => :build
  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  # The build targets macOS 14 (CMAKE_OSX_DEPLOYMENT_TARGET).
  depends_on macos: :sonoma

  def install
    system "cmake", "-S", ".", "-B", "build", "-DCORVEL_TESTS=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    # Both programs, the man pages, and the zsh and fish completions, which the install rules
    # put where Homebrew keeps them (share/zsh/site-functions, share/fish/vendor_completions.d).
    system "cmake", "--install", "build"
    # Homebrew's bash completions live in etc/bash_completion.d instead of the
    # share/bash-completion/completions that the install rules use.
    rm_r share/"bash-completion"
    bash_completion.install "completions/corvel.bash" => "corvel"
  end

  test do
    assert_match(/^corvel \S+$/, shell_output("#{bin}/corvel --version").strip)
    assert_match "usage: corvel-session", shell_output("#{bin}/corvel-session 2>&1", 2)
    assert_path_exists man1/"corvel.1"
    assert_path_exists man1/"corvel-session.1"

    # A session directory of the test's own: the daemon wants it mode 0700 and the user's.
    sessions = testpath/"sessions"
    sessions.mkpath
    sessions.chmod 0700
    ENV["CORVEL_DIR"] = sessions.to_s

    system bin/"corvel", "new", "brewtest", "--dir", testpath.to_s, "--shell", "/bin/sh"
    begin
      listed = JSON.parse(shell_output("#{bin}/corvel ls --json"))
      assert_equal ["brewtest"], listed.map { |session| session["name"] }
      assert_equal "detached", listed.first["state"]
    ensure
      system bin/"corvel", "kill", "brewtest"
    end
    assert_empty JSON.parse(shell_output("#{bin}/corvel ls --json"))
  end
end
